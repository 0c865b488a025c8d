// The eleven interactive sandbox tools, driven through the real binary
// against the fake service: what each call sends (method, path, query,
// whole body), what it answers (whole text and error flag), and which
// calls must send nothing at all.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/mcp_process.h"

namespace zz::test {
namespace {

namespace bj = boost::json;

// Stands in for the session ID in expected creation bodies. Each process draws its own ID, so
// fixed strings can only be compared after lastCreateBody swaps the real ID for this word.
constexpr char kSessionPlaceholder[] = "SESSION";

// A sandbox as the service describes it, with room for extra members.
std::string sandboxJson(const std::string& id, const std::string& extra = "",
                        const std::string& expires = "2025-03-09T14:05:00Z") {
  // Plain concatenation with no escaping, so id and extra must already be valid JSON fragments.
  // extra goes just before the closing brace and must start with a comma, e.g.
  // R"(,"network":"none")".
  return R"({"id":")" + id + R"(","template":"base","state":"running","vcpu":2,"mem_mb":1024,)"
         R"("created_at":"2025-03-09T13:35:00Z","expires_at":")" + expires + "\"" + extra + "}";
}

std::string execJson(const std::string& stdoutText = "", int exitCode = 0) {
  // The stdout text goes through bj::serialize, so quotes, line feeds and long runs become a valid
  // JSON string. The fixed 12 ms duration is why run texts built from this reply begin "exit_code:
  // 0  |  12 ms".
  return R"({"exit_code":)" + std::to_string(exitCode) + R"(,"stdout":)" + bj::serialize(bj::value(stdoutText)) +
         R"(,"stderr":"","duration_ms":12,"timed_out":false,"truncated":false})";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes just past the inserted text (at + to.size()), so a replacement is never
  // rescanned for `from`.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class SandboxToolsTest : public ::testing::Test {
 protected:
  // The default launch passes only "mcp". Tests that need command-line defaults call start again
  // with more arguments.
  void SetUp() override { start({"mcp"}); }

  void start(std::vector<std::string> args) {
    // Drops the current session before a new one is started, so the fixture never holds two
    // processes at once.
    mcp_.reset();
    // Connects to the fake's URL with the key "test-key", which the creation tests expect back as
    // the x-api-key header.
    mcp_ = startSession(fake_.url(), "test-key", std::move(args));
  }

  // The default argument is an empty object, so a tool called with no arguments still receives an
  // arguments object.
  ToolCallResult call(const std::string& tool, bj::value args = bj::object{}) {
    return mcp_->callTool(tool, std::move(args));
  }

  // Implicit and explicit creations answer with sandbox `id`.
  void onCreate(const std::string& id, const std::string& extra = "") {
    // A registration stays in force until the same method and path are registered again. One
    // onCreate therefore answers every later creation, and later calls with the same route replace
    // the reply.
    fake_.on("POST", "/v1/sandboxes", 200, sandboxJson(id, extra));
  }
  void onExec(const std::string& id, const std::string& reply = execJson()) {
    // The id goes into the path verbatim. Ids that the tool escapes must be passed here already
    // escaped, as SandboxIdStaysOnePathSegment does.
    fake_.on("POST", "/v1/sandboxes/" + id + "/exec", 200, reply);
  }

  // Exact match on method and path only. The query is not part of path, so file requests for
  // different paths all land in one result, in recorded order.
  std::vector<RecordedRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Counts only POSTs to the collection path itself. Exec, timeout and other sandbox POSTs have
  // longer paths and are not counted.
  std::size_t creations() const { return sent("POST", "/v1/sandboxes").size(); }

  // The session ID that labels created sandboxes, checked for its form.
  std::string sessionOf(const RecordedRequest& create) const {
    // parse, at and as_string throw on a body that is not JSON or lacks a string
    // metadata.mcp_session. A malformed creation therefore fails the test instead of yielding an
    // ID.
    bj::value body = bj::parse(create.body);
    std::string id(body.at("metadata").at("mcp_session").as_string());
    // Expects exactly 32 lowercase hex digits. A mismatch is reported, but the ID is still
    // returned so the caller's comparisons go on.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    return id;
  }
  // The last creation's body with the session ID written as SESSION.
  std::string lastCreateBody() const {
    // Only the most recent creation is examined, so tests that create several times check each
    // body right after its call.
    RecordedRequest r = fake_.last("POST", "/v1/sandboxes");
    // Every occurrence is replaced. Everything else stays byte-exact, so key order, spacing and
    // escaping are all part of the comparison.
    return replaceAll(r.body, sessionOf(r), kSessionPlaceholder);
  }

  FakeService fake_;  // declared first: outlives the process that talks to it
  // The only handle to the running server. start replaces it, and each tool call goes through it.
  std::unique_ptr<McpProcess> mcp_;
};

// --- create_sandbox ---

TEST_F(SandboxToolsTest, CreateSandboxSendsDefaultsMetadataAndNetworkRule) {
  // name is shown by SCOPED_TRACE. args is parsed as the tool's arguments, and body is the exact
  // creation body expected.
  struct Case {
    const char* name;
    const char* args;
    const char* body;  // SESSION stands for the session ID
  };
  // Arguments of the wrong type fall back to defaults: template 7 gives base, a text internet flag
  // is ignored. The exception is lifetime as text, which "600" shows is parsed. A lifetime of zero
  // or below gives 1800. internet false gives mode none and drops allow. Non-string allow items
  // are filtered out, but the empty string is kept. An allow list with no strings left still gives
  // mode allowlist with no allow member. The keys always follow one fixed order.
  const Case cases[] = {
      {"no arguments", "{}",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"every argument",
       R"({"template":"py","timeout_s":600,"internet":true,"allow":["pypi.org",5,""],"compute_class":"performance",)"
       R"("optimize_for":"price","placement":"fast","dependency_cache":false})",
       R"({"template":"py","timeout_s":600,"metadata":{"mcp_session":"SESSION","source":"mcp"},)"
       R"("network":{"mode":"allowlist","allow":["pypi.org",""]},"placement":"fast",)"
       R"("compute_class":"performance","dependency_cache":false,"optimize_for":"price"})"},
      {"internet false wins over allow", R"({"internet":false,"allow":["pypi.org"]})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"},)"
       R"("network":{"mode":"none"}})"},
      {"empty allow list", R"({"allow":[]})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"internet as text", R"({"internet":"false"})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"allow without strings", R"({"allow":[5,null]})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"},)"
       R"("network":{"mode":"allowlist"}})"},
      {"allow as text", R"({"allow":"pypi.org"})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"ip range and number", R"({"allow":["192.0.2.0/24",5]})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"},)"
       R"("network":{"mode":"allowlist","allow":["192.0.2.0/24"]}})"},
      {"zero lifetime", R"({"timeout_s":0})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"negative lifetime", R"({"timeout_s":-5})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"lifetime as text", R"({"timeout_s":"600"})",
       R"({"template":"base","timeout_s":600,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"template not a string", R"({"template":7})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
      {"dependency cache true", R"({"dependency_cache":true})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"},)"
       R"("dependency_cache":true})"},
      {"dependency cache as text", R"({"dependency_cache":"true"})",
       R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})"},
  };
  // Every create_sandbox call posts anew, so this single reply serves all fourteen cases.
  onCreate("sb_1");
  std::set<std::string> sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case makes creations() == 1 mean that this call, and only this call, created a
    // sandbox.
    fake_.clearRequests();
    ToolCallResult r = call("create_sandbox", bj::parse(c.args));
    EXPECT_FALSE(r.isError) << r.text;
    // An ASSERT failure returns from the whole test body, so the remaining cases are skipped
    // rather than checked against a missing request.
    ASSERT_EQ(creations(), 1u);
    RecordedRequest req = fake_.last("POST", "/v1/sandboxes");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.headers["x-api-key"], "test-key");
    // Collects the ID from each case. All fourteen creations happen in one process, so the set
    // must end with one member.
    sessions.insert(sessionOf(req));
    EXPECT_EQ(lastCreateBody(), c.body);
  }
  EXPECT_EQ(sessions.size(), 1u) << "every sandbox of a process carries the same session ID";
}

TEST_F(SandboxToolsTest, CreateSandboxDescribesWhatTheServiceReported) {
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  // The start time and network notes appear inside the parentheses only when present. A network
  // word other than none or allowlist adds nothing, and start_ms is printed as given, even null or
  // text. The expiry is shown in UTC with fractions dropped. For example, 23:59:59.5 at offset
  // -05:00 becomes 04:59:59 on the next day.
  const Case cases[] = {
      {"plain", sandboxJson("sb_1"),
       "Sandbox sb_1 created (template base, 2 vCPU, 1024 MB RAM). Expires 2025-03-09 14:05:00 UTC. "
       "It is now the current sandbox."},
      {"start time and no internet", sandboxJson("sb_2", R"(,"network":"none","info":{"start_ms":850})"),
       "Sandbox sb_2 created (template base, 2 vCPU, 1024 MB RAM, start 850 ms, no internet). "
       "Expires 2025-03-09 14:05:00 UTC. It is now the current sandbox."},
      {"allowlist and a large start time",
       sandboxJson("sb_3", R"(,"network":"allowlist","info":{"start_ms":1500000,"node":"n1"})"),
       "Sandbox sb_3 created (template base, 2 vCPU, 1024 MB RAM, start 1.5e+06 ms, internet only to allowed "
       "destinations). Expires 2025-03-09 14:05:00 UTC. It is now the current sandbox."},
      {"start time null, other network word", sandboxJson("sb_4", R"(,"network":"default","info":{"start_ms":null})"),
       "Sandbox sb_4 created (template base, 2 vCPU, 1024 MB RAM, start <nil> ms). "
       "Expires 2025-03-09 14:05:00 UTC. It is now the current sandbox."},
      {"start time as text", sandboxJson("sb_5", R"(,"info":{"start_ms":"fast"})"),
       "Sandbox sb_5 created (template base, 2 vCPU, 1024 MB RAM, start fast ms). "
       "Expires 2025-03-09 14:05:00 UTC. It is now the current sandbox."},
      // The label says UTC, so a time written with another offset is
      // converted rather than printed as written.
      {"offset converted to UTC", sandboxJson("sb_6", "", "2025-03-09T14:05:00+02:00"),
       "Sandbox sb_6 created (template base, 2 vCPU, 1024 MB RAM). Expires 2025-03-09 12:05:00 UTC. "
       "It is now the current sandbox."},
      {"offset across the year", sandboxJson("sb_7", "", "2025-12-31T23:59:59.5-05:00"),
       "Sandbox sb_7 created (template base, 2 vCPU, 1024 MB RAM). Expires 2026-01-01 04:59:59 UTC. "
       "It is now the current sandbox."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-registering replaces the previous case's reply. Each call also makes the new sandbox
    // current, which these cases do not look at.
    fake_.on("POST", "/v1/sandboxes", 200, c.reply);
    ToolCallResult r = call("create_sandbox");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(SandboxToolsTest, CreateSandboxMakesTheNewSandboxCurrent) {
  // The second creation must replace the first as current. The run_command without sandbox_id is
  // only answered on sb_second's exec path.
  onCreate("sb_first");
  ASSERT_FALSE(call("create_sandbox").isError);
  onCreate("sb_second");
  ASSERT_FALSE(call("create_sandbox").isError);
  onExec("sb_second");
  EXPECT_FALSE(call("run_command", bj::object{{"command", "true"}}).isError);
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_second/exec").size(), 1u);
  // Two creations in all: the run_command reused sb_second and did not trigger a third.
  EXPECT_EQ(creations(), 2u);
}

TEST_F(SandboxToolsTest, FailedCreationShowsTheServiceMessageAndLeavesNoCurrentSandbox) {
  // Any non-success status with an error member is shown as "Error: " followed by that member.
  fake_.on("POST", "/v1/sandboxes", 503, R"({"error":"no capacity in class performance"})");
  ToolCallResult r = call("create_sandbox", bj::object{{"compute_class", "performance"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: no capacity in class performance");

  // Nothing became current: the next call tries to create again and,
  // failing, sends nothing further.
  r = call("run_command", bj::object{{"command", "ls"}});
  // The failed creation set nothing current, so run_command tried to create again and failed the
  // same way.
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: no capacity in class performance");
  // The second creation POST is the run_command's own attempt.
  EXPECT_EQ(creations(), 2u);
  // Exactly two requests in total shows that no exec went out after the failed creation.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(SandboxToolsTest, DefaultTemplateAndLifetimeComeFromTheCommandLine) {
  // -template and -timeout replace base and 1800 for any creation whose arguments do not choose.
  start({"mcp", "-template", "py312", "-timeout", "60"});
  onCreate("sb_1");
  ASSERT_FALSE(call("create_sandbox").isError);
  EXPECT_EQ(lastCreateBody(),
            R"({"template":"py312","timeout_s":60,"metadata":{"mcp_session":"SESSION","source":"mcp"}})");
  // An explicit choice still wins over the defaults.
  ASSERT_FALSE(call("create_sandbox", bj::object{{"template", "node"}, {"timeout_s", 30}}).isError);
  // Explicit arguments override the command-line defaults; the metadata is unchanged.
  EXPECT_EQ(lastCreateBody(),
            R"({"template":"node","timeout_s":30,"metadata":{"mcp_session":"SESSION","source":"mcp"}})");
}

// --- the current sandbox ---

TEST_F(SandboxToolsTest, FirstCallCreatesASandboxAndLaterCallsReuseIt) {
  // Both replies are registered before any call, because the first run_command has to create the
  // sandbox before it can exec.
  onCreate("sb_auto");
  onExec("sb_auto");
  EXPECT_FALSE(call("run_command", bj::object{{"command", "ls"}}).isError);
  EXPECT_FALSE(call("run_command", bj::object{{"command", "pwd"}}).isError);
  EXPECT_EQ(creations(), 1u);
  // The implicit creation sends exactly what create_sandbox sends with no arguments.
  EXPECT_EQ(lastCreateBody(),
            R"({"template":"base","timeout_s":1800,"metadata":{"mcp_session":"SESSION","source":"mcp"}})");
  auto execs = sent("POST", "/v1/sandboxes/sb_auto/exec");
  ASSERT_EQ(execs.size(), 2u);
  // The second exec body shows the run_command defaults: 120000 ms and 1048576 bytes of output.
  EXPECT_EQ(execs[1].body, R"({"cmd":"pwd","timeout_ms":120000,"max_output":1048576})");
}

TEST_F(SandboxToolsTest, ExplicitSandboxBecomesCurrentEvenWhenTheCallFails) {
  // No creation reply is registered. Naming sb_gone is enough to make it current, without any
  // check that it exists.
  fake_.on("POST", "/v1/sandboxes/sb_gone/exec", 404, R"({"error":"sandbox sb_gone not found"})");
  ToolCallResult r = call("run_command", bj::object{{"command", "ls"}, {"sandbox_id", "sb_gone"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: sandbox sb_gone not found");

  // With no sandbox_id, the call goes to sb_gone again. The 404 did not clear it as current.
  r = call("run_command", bj::object{{"command", "ls"}});
  EXPECT_EQ(r.text, "Error: sandbox sb_gone not found");
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_gone/exec").size(), 2u);
  // No creation was attempted, neither for the explicit id nor for the later call.
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SandboxToolsTest, SandboxIdStaysOnePathSegment) {
  // The route is registered pre-escaped: '/' becomes %2F and the space %20. A request on this path
  // proves the id stayed a single path segment.
  onExec("sb_a%2Fb%20c");
  EXPECT_FALSE(call("run_command", bj::object{{"command", "ls"}, {"sandbox_id", "sb_a/b c"}}).isError);
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_a%2Fb%20c/exec").size(), 1u);
}

TEST_F(SandboxToolsTest, SandboxIdOfAnotherKindCountsAsAbsent) {
  onCreate("sb_new");
  onExec("sb_new");
  // A number is not taken as a sandbox id. The call falls back to the implicit creation of sb_new.
  EXPECT_FALSE(call("run_command", bj::object{{"command", "ls"}, {"sandbox_id", 42}}).isError);
  EXPECT_EQ(creations(), 1u);
}

TEST_F(SandboxToolsTest, CallsStartingTogetherShareOneCreation) {
  // The creation answers slowly so that every call is waiting for it.
  fake_.on("POST", "/v1/sandboxes", [](const RecordedRequest&) {
    // The handler builds a fresh reply for each creation request it receives.
    FakeReply reply;
    reply.body = sandboxJson("sb_shared");
    // The 300 ms delay keeps the creation in flight while all six calls arrive and wait on it.
    reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  // Replies for exec, file write and listing, so every waiting call can finish once the sandbox
  // exists.
  onExec("sb_shared");
  fake_.on("PUT", "/v1/sandboxes/sb_shared/files", 200, "");
  fake_.on("GET", "/v1/sandboxes/sb_shared/ls", 200, "[]");

  std::vector<long long> ids;
  // send returns the request ID without waiting for an answer, so all six calls are outstanding
  // together.
  for (int k = 0; k < 4; ++k) {
    ids.push_back(mcp_->send("tools/call", bj::object{{"name", "run_command"},
                                                      {"arguments", bj::object{{"command", "echo"}}}}));
  }
  ids.push_back(mcp_->send("tools/call", bj::object{{"name", "write_file"},
                                                    {"arguments", bj::object{{"path", "/a"}, {"content", "x"}}}}));
  ids.push_back(mcp_->send("tools/call", bj::object{{"name", "list_files"}, {"arguments", bj::object{}}}));
  for (long long id : ids) {
    // Responses are awaited in send order, whatever order the server finishes them in.
    bj::value resp = mcp_->awaitResponse(id);
    // Checked before at() so a missing response fails cleanly instead of throwing.
    ASSERT_TRUE(resp.is_object());
    EXPECT_FALSE(resp.at("result").at("isError").as_bool()) << bj::serialize(resp);
  }
  // One creation serves all six calls, and each call's own request is still sent exactly once.
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_shared/exec").size(), 4u);
  EXPECT_EQ(sent("PUT", "/v1/sandboxes/sb_shared/files").size(), 1u);
  EXPECT_EQ(sent("GET", "/v1/sandboxes/sb_shared/ls").size(), 1u);
}

// --- run_command ---

TEST_F(SandboxToolsTest, RunCommandSendsCommandLimitsEnvironmentAndDirectory) {
  struct Case {
    const char* name;
    const char* args;
    const char* body;
  };
  const Case cases[] = {
      {"defaults", R"({"command":"ls -la"})", R"({"cmd":"ls -la","timeout_ms":120000,"max_output":1048576})"},
      {"zero limit", R"({"command":"ls","timeout_s":0})", R"({"cmd":"ls","timeout_ms":120000,"max_output":1048576})"},
      {"negative limit", R"({"command":"ls","timeout_s":-1})",
       R"({"cmd":"ls","timeout_ms":120000,"max_output":1048576})"},
      {"one second", R"({"command":"ls","timeout_s":1})", R"({"cmd":"ls","timeout_ms":1000,"max_output":1048576})"},
      {"the maximum", R"({"command":"ls","timeout_s":3600})",
       R"({"cmd":"ls","timeout_ms":3600000,"max_output":1048576})"},
      {"above the maximum", R"({"command":"ls","timeout_s":3601})",
       R"({"cmd":"ls","timeout_ms":3600000,"max_output":1048576})"},
      {"far above the maximum", R"({"command":"ls","timeout_s":1e15})",
       R"({"cmd":"ls","timeout_ms":3600000,"max_output":1048576})"},
      {"limit as text", R"({"command":"ls","timeout_s":"300"})",
       R"({"cmd":"ls","timeout_ms":300000,"max_output":1048576})"},
      {"fraction dropped", R"({"command":"ls","timeout_s":2.9})",
       R"({"cmd":"ls","timeout_ms":2000,"max_output":1048576})"},
      {"environment as text forms and a directory",
       R"({"command":"env","cwd":"/srv","env":{"PORT":8080,"DEBUG":true,"NAME":"x","L":[1,"a"],"O":{"b":null},"R":0.5}})",
       R"({"cmd":"env","env":{"DEBUG":"true","L":"[1 a]","NAME":"x","O":"map[b:\u003cnil\u003e]","PORT":"8080",)"
       R"("R":"0.5"},"cwd":"/srv","timeout_ms":120000,"max_output":1048576})"},
      {"empty environment", R"({"command":"ls","env":{}})", R"({"cmd":"ls","timeout_ms":120000,"max_output":1048576})"},
      {"environment as list", R"({"command":"ls","env":["A=1"]})",
       R"({"cmd":"ls","timeout_ms":120000,"max_output":1048576})"},
      {"environment as text", R"({"command":"ls","env":"A=1"})",
       R"({"cmd":"ls","timeout_ms":120000,"max_output":1048576})"},
      {"command unchanged", R"({"command":"  echo '<a&b>' \"$HOME\"\n"})",
       R"({"cmd":"  echo '\u003ca\u0026b\u003e' \"$HOME\"\n","timeout_ms":120000,"max_output":1048576})"},
  };
  // One reply serves all cases. Each case names sb_1 explicitly, so no creation is involved.
  onExec("sb_1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object args = bj::parse(c.args).as_object();
    args["sandbox_id"] = "sb_1";
    ToolCallResult r = call("run_command", args);
    EXPECT_FALSE(r.isError) << r.text;
    // The whole body is compared as a string, so key order, omitted members and escapes all count.
    RecordedRequest req = fake_.last("POST", "/v1/sandboxes/sb_1/exec");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.headers["content-type"], "application/json");
  }
}

TEST_F(SandboxToolsTest, RunCommandWithoutCommandSendsNothing) {
  // The parameter is absent, empty, not a string, or under the wrong key. All four are refused
  // with the same text.
  for (const char* args : {R"({})", R"({"command":""})", R"({"command":5})", R"({"cmd":"ls"})"}) {
    SCOPED_TRACE(args);
    ToolCallResult r = call("run_command", bj::parse(args));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Missing parameter: command.");
  }
  // Not even a creation was sent, so the command is checked before any sandbox is resolved.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SandboxToolsTest, RunResultLaysOutExitCodeNotesAndStreams) {
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  // 60001 characters exceed the cut. The first 30000 and last 30000 are kept, and the marker
  // reports 60001 - 60000 = 1 character removed.
  const std::string longOut(60001, 'a');
  // 70000 characters including the final line feed. The kept tail is 29999 'b's plus that line
  // feed, 10000 are removed, and no extra line feed is added.
  const std::string longOutWithLf = std::string(69999, 'b') + "\n";
  // The layout is "exit_code: N", then any notes (time-out before truncation), then "  |  D ms".
  // stdout gets a line feed if it lacks one; stderr never does. "(no output)" is shown when both
  // streams are empty, and an empty reply body reads as all defaults.
  const Case cases[] = {
      {"stdout with line feed",
       R"({"exit_code":0,"stdout":"hi\n","stderr":"","duration_ms":12,"timed_out":false,"truncated":false})",
       "exit_code: 0  |  12 ms\n--- stdout ---\nhi\n"},
      {"stdout without line feed", R"({"exit_code":0,"stdout":"abc","duration_ms":3})",
       "exit_code: 0  |  3 ms\n--- stdout ---\nabc\n"},
      {"stderr gets no line feed", R"({"exit_code":1,"stderr":"oops","duration_ms":5})",
       "exit_code: 1  |  5 ms\n--- stderr ---\noops"},
      {"both streams", R"({"exit_code":2,"stdout":"out","stderr":"err\n","duration_ms":7})",
       "exit_code: 2  |  7 ms\n--- stdout ---\nout\n--- stderr ---\nerr\n"},
      {"no output", R"({"exit_code":0,"stdout":"","stderr":"","duration_ms":0})", "exit_code: 0  |  0 ms\n(no output)"},
      {"time-out and truncation notes in order",
       R"({"exit_code":-1,"duration_ms":120000,"timed_out":true,"truncated":true})",
       "exit_code: -1 (time limit exceeded, process killed) (output truncated to 1 MB \u2013 redirect large output "
       "to a file)  |  120000 ms\n(no output)"},
      {"truncation note alone", R"({"exit_code":0,"stdout":"x\n","duration_ms":9,"truncated":true})",
       "exit_code: 0 (output truncated to 1 MB \u2013 redirect large output to a file)  |  9 ms\n"
       "--- stdout ---\nx\n"},
      {"empty reply", "", "exit_code: 0  |  0 ms\n(no output)"},
      {"long stdout cut, line feed added", execJson(longOut),
       "exit_code: 0  |  12 ms\n--- stdout ---\n" + std::string(30000, 'a') + "\n\u2026 [1 characters truncated] \u2026\n" +
           std::string(30000, 'a') + "\n"},
      {"long stdout ending in line feed", execJson(longOutWithLf),
       "exit_code: 0  |  12 ms\n--- stdout ---\n" + std::string(30000, 'b') +
           "\n\u2026 [10000 characters truncated] \u2026\n" + std::string(29999, 'b') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case re-registers the exec reply on the same route, replacing the last one.
    onExec("sb_1", c.reply);
    ToolCallResult r = call("run_command", bj::object{{"command", "x"}, {"sandbox_id", "sb_1"}});
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(SandboxToolsTest, RunCommandServiceErrorIsShownAsIs) {
  // The status is not the usual error; the service's message is still passed through unchanged.
  fake_.on("POST", "/v1/sandboxes/sb_1/exec", 409, R"({"error":"sandbox is paused"})");
  ToolCallResult r = call("run_command", bj::object{{"command", "ls"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: sandbox is paused");
}

// --- run_code ---

TEST_F(SandboxToolsTest, RunCodeStoresTheCodeThenRunsItWithItsInterpreter) {
  struct Case {
    const char* language;  // nullptr: not given
    const char* extension;
    const char* interpreter;
  };
  // An absent or empty language both fall back to python with the .py extension.
  const Case cases[] = {
      {nullptr, "py", "python3"},
      {"", "py", "python3"},
      {"python", "py", "python3"},
      {"node", "js", "node"},
      {"bash", "sh", "bash"},
  };
  // One exec reply serves every case, so every expected text is the same.
  onExec("sb_1", execJson("1\n"));
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 200, "");
  // Multi-byte UTF-8 in the code shows that the PUT body carries the exact bytes.
  const std::string code = "print('žluť')\nprint(1)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(absent)");
    // Cleared per case so that `all` holds exactly this call's two requests.
    fake_.clearRequests();
    // 5000 s is above the cap. The exec body expects 3600000 ms, so run_code caps its limit the
    // way run_command does.
    bj::object args{{"code", code}, {"sandbox_id", "sb_1"}, {"timeout_s", 5000}};
    if (c.language) args["language"] = c.language;
    ToolCallResult r = call("run_code", args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "exit_code: 0  |  12 ms\n--- stdout ---\n1\n");

    auto all = fake_.requests();
    ASSERT_EQ(all.size(), 2u);
    // The write must come first. An exec recorded ahead of the PUT would fail here.
    RecordedRequest put = all[0];
    const RecordedRequest& exec = all[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.body, code);
    EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
    std::smatch m;
    // The file path arrives percent-encoded in the query. Its number varies between calls, so it
    // is captured rather than fixed, along with the extension.
    ASSERT_TRUE(std::regex_match(put.query, m, std::regex("path=%2Ftmp%2Fqel_code_([0-9]+)\\.([a-z]+)"))) << put.query;
    EXPECT_EQ(m[2].str(), c.extension);
    // Rebuilds the unescaped path to compare with the command line.
    std::string file = "/tmp/qel_code_" + m[1].str() + "." + c.extension;
    EXPECT_EQ(exec.path, "/v1/sandboxes/sb_1/exec");
    // The command is the interpreter, a single space, then the stored file's path.
    EXPECT_EQ(exec.body, std::string(R"({"cmd":")") + c.interpreter + " " + file +
                             R"(","timeout_ms":3600000,"max_output":1048576})");
  }
}

TEST_F(SandboxToolsTest, RunCodeRefusesBeforeSendingAnything) {
  struct Case {
    const char* args;
    const char* text;
  };
  // The language must match exactly: "Python" is refused as case differs, and "node " keeps its
  // trailing space in the message, giving two spaces. Code that is not a string counts as missing.
  const Case cases[] = {
      {R"({})", "Missing parameter: code."},
      {R"({"code":""})", "Missing parameter: code."},
      {R"j({"code":["print(1)"]})j", "Missing parameter: code."},
      {R"j({"code":"print(1)","language":"Python"})j", "Unsupported language Python (python | node | bash)."},
      {R"j({"code":"print(1)","language":"ruby"})j", "Unsupported language ruby (python | node | bash)."},
      {R"({"code":"1","language":"node "})", "Unsupported language node  (python | node | bash)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolCallResult r = call("run_code", bj::parse(c.args));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  // Nothing was sent for any case, so each refusal comes before the sandbox is resolved.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SandboxToolsTest, RunCodeDoesNotRunWhenTheFileCannotBeWritten) {
  // The PUT fails with 507; its error text must become the result.
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 507, R"({"error":"disk full"})");
  onExec("sb_1");
  ToolCallResult r = call("run_code", bj::object{{"code", "print(1)"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: disk full");
  // No exec followed the failed write.
  EXPECT_TRUE(sent("POST", "/v1/sandboxes/sb_1/exec").empty());
}

TEST_F(SandboxToolsTest, ParallelRunCodeCallsGetFilesOfTheirOwn) {
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 200, "");
  onExec("sb_1");
  std::vector<long long> ids;
  // Eight run_code calls sent without waiting, all writing into sb_1 at once.
  for (int k = 0; k < 8; ++k) {
    ids.push_back(mcp_->send("tools/call",
                             bj::object{{"name", "run_code"},
                                        {"arguments", bj::object{{"code", "echo hi"}, {"language", "bash"},
                                                                 {"sandbox_id", "sb_1"}}}}));
  }
  // Waits for all eight so every PUT is recorded. The results themselves are not checked.
  for (long long id : ids) mcp_->awaitResponse(id);
  std::set<std::string> files;
  // The query carries the file path. Eight distinct queries mean each call stored its code in its
  // own file.
  for (auto& put : sent("PUT", "/v1/sandboxes/sb_1/files")) files.insert(put.query);
  EXPECT_EQ(files.size(), 8u);
}

// --- write_file ---

TEST_F(SandboxToolsTest, WriteFileSendsTheBytesAndCountsThem) {
  struct Case {
    const char* name;
    const char* args;
    std::string bytes;
    const char* text;
  };
  // Counts are of bytes: "žluť" is 6. Missing or non-string content writes zero bytes. Base64 is
  // decoded only when the flag is the boolean true; text "true" or false writes the 4 characters
  // as given. CR and LF inside base64 are ignored, and an empty base64 body writes nothing.
  const Case cases[] = {
      {"text", R"({"path":"/a.txt","content":"hello"})", "hello", "Wrote 5 bytes to /a.txt."},
      {"multi-byte text counts bytes", R"({"path":"/a.txt","content":"žluť"})", "žluť", "Wrote 6 bytes to /a.txt."},
      {"no content", R"({"path":"/a.txt"})", "", "Wrote 0 bytes to /a.txt."},
      {"content not a string", R"({"path":"/a.txt","content":5})", "", "Wrote 0 bytes to /a.txt."},
      {"base64", R"({"path":"/b.bin","content":"aGk=","base64":true})", "hi", "Wrote 2 bytes to /b.bin."},
      {"base64 with line breaks", R"({"path":"/b.bin","content":"aG\r\nk=\n","base64":true})", "hi",
       "Wrote 2 bytes to /b.bin."},
      {"binary base64", R"({"path":"/b.bin","content":"AP8A","base64":true})", std::string("\0\xff\0", 3),
       "Wrote 3 bytes to /b.bin."},
      {"base64 flag as text", R"({"path":"/b.bin","content":"aGk=","base64":"true"})", "aGk=",
       "Wrote 4 bytes to /b.bin."},
      {"base64 false", R"({"path":"/b.bin","content":"aGk=","base64":false})", "aGk=", "Wrote 4 bytes to /b.bin."},
      {"empty base64", R"({"path":"/e","content":"","base64":true})", "", "Wrote 0 bytes to /e."},
  };
  // Every case writes to sb_1 through this one reply.
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 200, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object args = bj::parse(c.args).as_object();
    args["sandbox_id"] = "sb_1";
    ToolCallResult r = call("write_file", args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
    // The last PUT's raw bytes are compared, including the NULs of the binary case.
    RecordedRequest put = fake_.last("PUT", "/v1/sandboxes/sb_1/files");
    EXPECT_EQ(put.body, c.bytes);
    EXPECT_EQ(put.headers["content-type"], "application/octet-stream");
  }
}

TEST_F(SandboxToolsTest, WriteFileSendsThePathAsQuery) {
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 200, "");
  ToolCallResult r = call("write_file", bj::object{{"path", "/root/my dir/a&b.txt"}, {"content", "x"},
                                                   {"sandbox_id", "sb_1"}});
  EXPECT_EQ(r.text, "Wrote 1 bytes to /root/my dir/a&b.txt.");
  // Query encoding turns '/' into %2F, the space into '+', and '&' into %26. The reply text at the
  // line above shows the path unencoded.
  EXPECT_EQ(fake_.last("PUT", "/v1/sandboxes/sb_1/files").query, "path=%2Froot%2Fmy+dir%2Fa%26b.txt");
}

TEST_F(SandboxToolsTest, WriteFileRefusesBadInputBeforeSendingAnything) {
  struct Case {
    const char* args;
    const char* text;
  };
  // The reported offset counts bytes of the original input, line breaks included. "aG\nk*" fails
  // at 4, the '*'. A space fails at its position, and misplaced padding at 3. Missing padding is
  // reported at 0. The URL-safe '-' fails at 1, and data after the padding at 4.
  const Case cases[] = {
      {R"({"content":"x"})", "Missing parameter: path."},
      {R"({"path":"","content":"x"})", "Missing parameter: path."},
      {R"({"path":"/a","content":"aG k=","base64":true})", "Invalid base64: illegal base64 data at input byte 2"},
      {R"({"path":"/a","content":"aG\nk*","base64":true})", "Invalid base64: illegal base64 data at input byte 4"},
      {R"({"path":"/a","content":"aG=","base64":true})", "Invalid base64: illegal base64 data at input byte 3"},
      {R"({"path":"/a","content":"aGk","base64":true})", "Invalid base64: illegal base64 data at input byte 0"},
      {R"({"path":"/a","content":"a-b_","base64":true})", "Invalid base64: illegal base64 data at input byte 1"},
      {R"({"path":"/a","content":"aGk=aGk=","base64":true})", "Invalid base64: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolCallResult r = call("write_file", bj::parse(c.args));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_TRUE(fake_.requests().empty()) << "no sandbox may be created for a refused write";
}

TEST_F(SandboxToolsTest, WriteFileServiceError) {
  // A 403 on the write; the text must pass through unchanged.
  fake_.on("PUT", "/v1/sandboxes/sb_1/files", 403, R"({"error":"read-only file system"})");
  ToolCallResult r = call("write_file", bj::object{{"path", "/proc/x"}, {"content", "x"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: read-only file system");
}

// --- read_file ---

TEST_F(SandboxToolsTest, ReadFileReturnsTextOrBase64ByUtf8Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    bool isError;
  };
  // 5242880 bytes, exactly 5 MiB. 0xff is never valid UTF-8, so the file counts as binary.
  const std::string fiveMiB(5242880, '\xff');
  // 80000 characters of text. The first 30000 'x's and last 30000 'y's are kept, and 20000 are
  // reported removed.
  const std::string longText = std::string(40000, 'x') + std::string(40000, 'y');
  // Valid UTF-8 is returned unchanged, NUL bytes included. Anything else becomes base64 with its
  // byte count. Binary of up to 5 MiB is returned, while one byte more is refused as an error.
  const Case cases[] = {
      {"text", "hello\nworld\n", "hello\nworld\n", false},
      {"empty file", "", "", false},
      {"NUL bytes are text", std::string("a\0b", 3), std::string("a\0b", 3), false},
      {"UTF-8 text", "žluťoučký kůň", "žluťoučký kůň", false},
      {"Latin-1 is binary", "caf\xe9", "Binary file (4 bytes), base64:\nY2Fm6Q==", false},
      {"exactly 5 MiB of binary", fiveMiB,
       "Binary file (5242880 bytes), base64:\n" + [&] {
         // 0xff 0xff 0xff encodes as "////"; 5242880 = 3 * 1747626 + 2.
         return std::string(1747626 * 4, '/') + "//8=";
       }(),
       false},
      {"one byte above 5 MiB", fiveMiB + '\xff', "Binary file of 5242881 bytes is too large (limit 5 MB).", true},
      {"long text is cut", longText,
       std::string(30000, 'x') + "\n\u2026 [20000 characters truncated] \u2026\n" + std::string(30000, 'y'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By value: the only ordering between the service's thread and the end
    // of this iteration runs through another process.
    fake_.on("GET", "/v1/sandboxes/sb_1/files", [bytes = c.bytes](const RecordedRequest&) {
      FakeReply reply;
      reply.body = bytes;
      // The reply is declared as raw bytes, so the tool's choice rests on UTF-8 validity alone.
      reply.contentType = "application/octet-stream";
      return reply;
    });
    ToolCallResult r = call("read_file", bj::object{{"path", "/data/f"}, {"sandbox_id", "sb_1"}});
    EXPECT_EQ(r.isError, c.isError);
    // Comparing sizes first gives a short failure message. EXPECT_TRUE then compares without
    // printing multi-megabyte strings.
    EXPECT_EQ(r.text.size(), c.text.size());
    EXPECT_TRUE(r.text == c.text);
    RecordedRequest get = fake_.last("GET", "/v1/sandboxes/sb_1/files");
    // The file path goes in the query, percent-encoded.
    EXPECT_EQ(get.query, "path=%2Fdata%2Ff");
    EXPECT_EQ(get.body, "");
    // The read sends neither a body nor a content-type header.
    EXPECT_EQ(get.headers.count("content-type"), 0u);
  }
}

TEST_F(SandboxToolsTest, ReadFileOfAnOversizedReplyAdvisesRunCommand) {
  fake_.on("GET", "/v1/sandboxes/sb_1/files", [](const RecordedRequest&) {
    FakeReply reply;
    // 16 MiB plus one byte, beyond the 10 MB read limit the message states.
    reply.body = std::string((16u << 20) + 1, 'x');
    reply.contentType = "application/octet-stream";
    return reply;
  });
  ToolCallResult r = call("read_file", bj::object{{"path", "/big.log"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text,
            "The file is too large to read directly (limit 10 MB). Use run_command, e.g. head -c, grep or split.");
}

TEST_F(SandboxToolsTest, ReadFileErrors) {
  ToolCallResult r = call("read_file", bj::object{{"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Missing parameter: path.");
  EXPECT_TRUE(fake_.requests().empty());

  fake_.on("GET", "/v1/sandboxes/sb_1/files", 404, R"({"error":"no such file: /nope"})");
  // A 404 from the service passes its message through.
  r = call("read_file", bj::object{{"path", "/nope"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: no such file: /nope");
}

// --- list_files ---

TEST_F(SandboxToolsTest, ListFilesShowsEntriesInServiceOrder) {
  struct Case {
    const char* name;
    bj::value args;
    const char* query;
    std::string reply;
    const char* text;
  };
  // The default and any non-string path is /root. A null reply and an empty list both read as
  // empty. Directories get a trailing slash and no size; other entries get "  (N B)". An entry
  // without is_dir counts as a file. Entries keep the service's order, and a name such as "0" is
  // still shown.
  const Case cases[] = {
      {"default directory, empty", bj::object{}, "path=%2Froot", "[]", "/root is empty."},
      {"null list", bj::object{{"path", "/tmp"}}, "path=%2Ftmp", "null", "/tmp is empty."},
      {"path as number", bj::object{{"path", 5}}, "path=%2Froot", "[]", "/root is empty."},
      {"entries", bj::object{{"path", "/srv/my dir"}}, "path=%2Fsrv%2Fmy+dir",
       R"([{"name":"logs","is_dir":true,"size":4096},{"name":"a.txt","is_dir":false,"size":12},)"
       R"({"name":"0","size":0}])",
       "logs/\na.txt  (12 B)\n0  (0 B)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("GET", "/v1/sandboxes/sb_1/ls", 200, c.reply);
    // Copied so sandbox_id can be added without touching the shared case.
    bj::object args = c.args.as_object();
    args["sandbox_id"] = "sb_1";
    ToolCallResult r = call("list_files", args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(fake_.last("GET", "/v1/sandboxes/sb_1/ls").query, c.query);
  }
  // After the cases, the same route answers 400; the message becomes the error text.
  fake_.on("GET", "/v1/sandboxes/sb_1/ls", 400, R"({"error":"not a directory"})");
  ToolCallResult r = call("list_files", bj::object{{"path", "/etc/passwd"}, {"sandbox_id", "sb_1"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: not a directory");
}

// --- list_sandboxes and list_templates ---

TEST_F(SandboxToolsTest, ListSandboxesMarksOnlyTheCurrentOne) {
  // An empty list gives a sentence instead of lines.
  fake_.on("GET", "/v1/sandboxes", 200, "[]");
  ToolCallResult r = call("list_sandboxes");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "No sandboxes are running.");

  onExec("sb_2");
  // An explicit id makes sb_2 current without a creation.
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}, {"sandbox_id", "sb_2"}}).isError);
  // sb_20 starts with "sb_2", so only an exact id match may carry the current mark.
  fake_.on("GET", "/v1/sandboxes", 200,
           "[" + sandboxJson("sb_1") + "," + sandboxJson("sb_2", "", "2025-03-09T14:05:00+02:00") + "," +
               sandboxJson("sb_20", "", "2025-03-09T23:30:00.999-01:00") + "]");
  r = call("list_sandboxes");
  EXPECT_FALSE(r.isError);
  // Only the time of day is shown, converted to UTC. 14:05 at +02:00 gives 12:05, and 23:30:00.999
  // at -01:00 gives 00:30:00 with the fraction dropped.
  EXPECT_EQ(r.text,
            "sb_1  template=base  state=running  expires=14:05:00 UTC\n"
            "sb_2  template=base  state=running  expires=12:05:00 UTC  \u2190 current\n"
            "sb_20  template=base  state=running  expires=00:30:00 UTC\n");
  // Listing needs no sandbox, so nothing was created.
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SandboxToolsTest, ListTemplates) {
  fake_.on("GET", "/v1/templates", 200, "[]");
  ToolCallResult r = call("list_templates");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "No templates are available.");

  fake_.on("GET", "/v1/templates", 200,
           R"([{"name":"base","image":"debian-12-py312","vcpu":2,"mem_mb":1024,"snapshot":true},)"
           R"({"name":"node","image":"node-22","vcpu":4,"mem_mb":4096}])");
  r = call("list_templates");
  EXPECT_FALSE(r.isError);
  // Each line reads "name  (image, N vCPU, M MB)". The extra snapshot member is ignored.
  EXPECT_EQ(r.text, "base  (debian-12-py312, 2 vCPU, 1024 MB)\nnode  (node-22, 4 vCPU, 4096 MB)\n");
  // As with listing sandboxes, templates need no sandbox.
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SandboxToolsTest, ListToolsShowServiceErrors) {
  // Both routes fail at once, each with its own status and message.
  fake_.on("GET", "/v1/sandboxes", 401, R"({"error":"invalid API key"})");
  fake_.on("GET", "/v1/templates", 500, R"({"error":"template store offline"})");
  ToolCallResult r = call("list_sandboxes");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: invalid API key");
  r = call("list_templates");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: template store offline");
}

// --- set_timeout ---

TEST_F(SandboxToolsTest, SetTimeoutOnAFreshSessionCreatesThenExtends) {
  // No sandbox is current yet, so set_timeout must create one before extending it.
  onCreate("sb_1");
  fake_.on("POST", "/v1/sandboxes/sb_1/timeout", 200, sandboxJson("sb_1", "", "2025-03-09T15:05:00Z"));
  ToolCallResult r = call("set_timeout", bj::object{{"timeout_s", 3600}});
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "Sandbox sb_1 now expires 2025-03-09 15:05:00 UTC.");
  auto all = fake_.requests();
  // Exactly two requests, creation first and the extension second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/v1/sandboxes");
  EXPECT_EQ(all[1].path, "/v1/sandboxes/sb_1/timeout");
  // The body carries only the new lifetime.
  EXPECT_EQ(all[1].body, R"({"timeout_s":3600})");
  EXPECT_EQ(all[1].headers["content-type"], "application/json");
}

TEST_F(SandboxToolsTest, SetTimeoutSendsTheValueUnboundedAndShowsTheExpiryInUtc) {
  struct Case {
    bj::value timeout;  // null: not given
    const char* body;
  };
  // The value is sent without bounds. Absent gives 0, a negative value is kept, and text is read
  // as its leading number ("7 days" gives 7). A large value is kept as given.
  const Case cases[] = {
      {nullptr, R"({"timeout_s":0})"},
      {-5, R"({"timeout_s":-5})"},
      {"7 days", R"({"timeout_s":7})"},
      {86400000, R"({"timeout_s":86400000})"},
  };
  // One reply for every case. 00:00:07 at +14:00 falls back across midnight to 10:00:07 UTC, which
  // the expected text shows.
  fake_.on("POST", "/v1/sandboxes/sb_9/timeout", 200, sandboxJson("sb_9", "", "2024-02-29T00:00:07+14:00"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    bj::object args{{"sandbox_id", "sb_9"}};
    if (!c.timeout.is_null()) args["timeout_s"] = c.timeout;
    ToolCallResult r = call("set_timeout", args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "Sandbox sb_9 now expires 2024-02-28 10:00:07 UTC.");
    EXPECT_EQ(fake_.last("POST", "/v1/sandboxes/sb_9/timeout").body, c.body);
  }
  // The tool sends 0 as given; only the service refuses it, and that refusal passes through.
  fake_.on("POST", "/v1/sandboxes/sb_9/timeout", 400, R"({"error":"timeout_s must be positive"})");
  ToolCallResult r = call("set_timeout", bj::object{{"sandbox_id", "sb_9"}, {"timeout_s", 0}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: timeout_s must be positive");
}

// --- get_public_url ---

TEST_F(SandboxToolsTest, PublicUrlShowsAddressesAndTokenTwice) {
  // The reply carries the port, both addresses and the token.
  fake_.on("GET", "/v1/sandboxes/sb_1/url", 200,
           R"({"sandbox_id":"sb_1","port":8000,"host":"p8000-sb1.example.net","url":"https://p8000-sb1.example.net",)"
           R"("url_with_token":"https://p8000-sb1.example.net/?qel_token=t0k","token":"t0k"})");
  // The addresses come first, token-bearing one leading, then the token. The closing hint repeats
  // the token and names the port.
  const std::string text =
      "Port 8000 of sandbox sb_1:\n"
      "url_with_token: https://p8000-sb1.example.net/?qel_token=t0k\n"
      "url: https://p8000-sb1.example.net\n"
      "token: t0k\n"
      "Open url_with_token in a browser, or call url with the header X-QEL-Token: t0k. If you get \"nothing is "
      "listening\", start the app in the background and make it listen on 0.0.0.0:8000.";
  // Port as a number or as numeric text sends the same query, port=8000.
  for (bj::value port : {bj::value(8000), bj::value("8000")}) {
    SCOPED_TRACE(bj::serialize(port));
    ToolCallResult r = call("get_public_url", bj::object{{"port", port}, {"sandbox_id", "sb_1"}});
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(fake_.last("GET", "/v1/sandboxes/sb_1/url").query, "port=8000");
  }
}

TEST_F(SandboxToolsTest, PublicUrlRefusesBadPortsAfterResolving) {
  // A creation is registered because the sandbox is resolved before the port is checked.
  onCreate("sb_1");
  // Zero and 65536 lie outside 1 to 65535. -80, non-numeric text and an absent port are refused
  // the same way.
  for (bj::value port : {bj::value(0), bj::value(65536), bj::value(-80), bj::value("abc"), bj::value(nullptr)}) {
    SCOPED_TRACE(bj::serialize(port));
    bj::object args;
    if (!port.is_null()) args["port"] = port;
    ToolCallResult r = call("get_public_url", args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Error: port must be 1\u201365535.");
  }
  // The sandbox is resolved first, so the first call created one.
  EXPECT_EQ(creations(), 1u);
  // No address request was sent for any refused port.
  EXPECT_TRUE(sent("GET", "/v1/sandboxes/sb_1/url").empty());

  fake_.on("GET", "/v1/sandboxes/sb_1/url", 404, R"({"error":"sandbox sb_1 not found"})");
  // 65535, the upper bound, is accepted and reaches the service. The call targets sb_1, current
  // since the first creation.
  ToolCallResult r = call("get_public_url", bj::object{{"port", 65535}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: sandbox sb_1 not found");
  EXPECT_EQ(fake_.last("GET", "/v1/sandboxes/sb_1/url").query, "port=65535");
}

// --- kill_sandbox ---

TEST_F(SandboxToolsTest, KillWithoutAnySandboxSendsNothing) {
  // With no current sandbox, an empty id or a non-string id counts the same as none at all.
  for (const char* args : {R"({})", R"({"sandbox_id":""})", R"({"sandbox_id":7})"}) {
    SCOPED_TRACE(args);
    ToolCallResult r = call("kill_sandbox", bj::parse(args));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Nothing to kill \u2013 there is no sandbox in this session.");
  }
  // Nothing was sent, not even a creation.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SandboxToolsTest, KillOfTheCurrentSandboxClearsIt) {
  onCreate("sb_1");
  onExec("sb_1");
  // The implicit creation makes sb_1 current.
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}}).isError);
  fake_.on("DELETE", "/v1/sandboxes/sb_1", 200, "");
  ToolCallResult r = call("kill_sandbox");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "Sandbox sb_1 destroyed.");
  // The DELETE carries no body.
  EXPECT_EQ(fake_.last("DELETE", "/v1/sandboxes/sb_1").body, "");

  // The current sandbox was cleared, so a second kill has nothing to target.
  r = call("kill_sandbox");
  EXPECT_EQ(r.text, "Nothing to kill \u2013 there is no sandbox in this session.");

  onCreate("sb_2");
  onExec("sb_2");
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}}).isError);
  // The next run_command creates anew, giving two creations in all.
  EXPECT_EQ(creations(), 2u);
}

TEST_F(SandboxToolsTest, KillOfAnotherSandboxKeepsTheCurrentOne) {
  onExec("sb_cur");
  // An explicit id makes sb_cur current without a creation.
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}, {"sandbox_id", "sb_cur"}}).isError);
  fake_.on("DELETE", "/v1/sandboxes/sb_other", 200, "");
  // Kills a different sandbox by explicit id.
  ToolCallResult r = call("kill_sandbox", bj::object{{"sandbox_id", "sb_other"}});
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "Sandbox sb_other destroyed.");

  // Neither cleared nor replaced by the killed one.
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}}).isError);
  // Both execs went to sb_cur, so the kill neither cleared nor replaced the current sandbox.
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_cur/exec").size(), 2u);
  EXPECT_EQ(creations(), 0u);
}

TEST_F(SandboxToolsTest, FailedKillLeavesTheCurrentSandbox) {
  onExec("sb_cur");
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}, {"sandbox_id", "sb_cur"}}).isError);
  // A failing DELETE on the current sandbox.
  fake_.on("DELETE", "/v1/sandboxes/sb_cur", 500, R"({"error":"hypervisor busy"})");
  ToolCallResult r = call("kill_sandbox");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: hypervisor busy");
  // The next call still reaches sb_cur, so the failed kill did not clear it.
  ASSERT_FALSE(call("run_command", bj::object{{"command", "true"}}).isError);
  EXPECT_EQ(sent("POST", "/v1/sandboxes/sb_cur/exec").size(), 2u);
}

TEST_F(SandboxToolsTest, KillEscapesTheSandboxId) {
  // '?' becomes %3F and '/' %2F, while ".." stays literal. The whole id therefore stays one path
  // segment, and the result text shows it unescaped.
  fake_.on("DELETE", "/v1/sandboxes/sb_x%3Fy%2F..", 200, "");
  ToolCallResult r = call("kill_sandbox", bj::object{{"sandbox_id", "sb_x?y/.."}});
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "Sandbox sb_x?y/.. destroyed.");
}

}  // namespace
}  // namespace zz::test
