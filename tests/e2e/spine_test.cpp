// Start-up and the stdio transport through the real binary: flags and the
// environment, exit statuses, exact response lines, concurrency, the end of
// input, the line limit and a closed stdout.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/gate.h"
#include "support/mcp_process.h"

namespace zz::test {
namespace {

using Env = std::map<std::string, std::string>;

const Env kKeyEnv = {{"ZOROZAVODO_API_KEY", "test-key"}};
constexpr const char* kVersionLine = "zuzizuruve-rov 0.7.0\n";
constexpr const char* kMissingKey = "missing API key (-key or ZOROZAVODO_API_KEY)";
// The logger's prefix: local date and time, then a blank.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Returns true only when the line starts with the logger's date-time prefix and everything after
// it equals text exactly. The prefix pattern always matches 20 characters, so substr(20) is
// compared, and any extra text or a second line makes the comparison fail.
bool isLogLine(const std::string& line, const std::string& text) {
  std::smatch m;
  return std::regex_search(line, m, kLogPrefix) && line.substr(m.length()) == text;
}

// Builds a FakeReply that sets only the body; every other field keeps FakeReply's own default.
FakeReply reply(std::string body) {
  FakeReply r;
  r.body = std::move(body);
  return r;
}

// --- start-up ---

struct StartCase {
  // Case label, passed to SCOPED_TRACE so a failure names the row that broke.
  const char* name;
  std::vector<std::string> args;
  Env env;
  // Expected exit status: in this table 0 is success or help, 1 is a missing key and 2 is a
  // malformed flag.
  int status;
  std::string out;           // whole standard output
  // An empty string is a separate case from nullptr: it requires stderr to be completely empty,
  // while nullptr only requires some output such as usage text.
  const char* errLogText;    // the one log line expected on stderr; nullptr: stderr not checked here
};

TEST(StartUp, FlagsVersionAndKeyTable) {
  // Rows run in order, each starting a fresh binary. For example, "-version=false" prints no
  // version and falls through to the key check, so it ends like the no-key row.
  const StartCase cases[] = {
      {"version", {"-version"}, {}, 0, kVersionLine, ""},
      {"version after mcp", {"mcp", "-version"}, {}, 0, kVersionLine, ""},
      {"two dashes", {"--version"}, {}, 0, kVersionLine, ""},
      {"version=true", {"-version=true"}, {}, 0, kVersionLine, ""},
      {"version with a key", {"-key", "k", "-version"}, {}, 0, kVersionLine, ""},
      {"version=false then the key check", {"-version=false"}, {}, 1, "", kMissingKey},
      {"no key anywhere", {}, {}, 1, "", kMissingKey},
      {"key variable empty", {"mcp"}, {{"ZOROZAVODO_API_KEY", ""}}, 1, "", kMissingKey},
      {"key flag empty", {"-key="}, {}, 1, "", kMissingKey},
      {"key flag wins over the variable", {"-key", ""}, kKeyEnv, 1, "", kMissingKey},
      // mcp counts only in the first place; any other first word stops the
      // parsing, so the key flag after it is never read.
      {"word before the flags", {"serve", "-key", "k"}, {}, 1, "", kMissingKey},
      {"mcp twice", {"mcp", "mcp", "-key", "k"}, {}, 1, "", kMissingKey},
      {"lone -- ends the flags", {"--", "-key", "k"}, {}, 1, "", kMissingKey},
      {"trailing mcp ignored", {"-key", "k", "mcp"}, {}, 0, "", ""},
      {"flags after -- ignored", {"-key", "k", "--", "-version", "-bogus"}, {}, 0, "", ""},
      {"key from the environment", {"mcp"}, kKeyEnv, 0, "", ""},
      {"key as -key=value", {"-key=k"}, {}, 0, "", ""},
      {"two-dash key", {"--key", "k", "--timeout=60"}, {}, 0, "", ""},
      {"unknown flag", {"-bogus"}, kKeyEnv, 2, "", nullptr},
      {"timeout not a number", {"-timeout", "abc"}, kKeyEnv, 2, "", nullptr},
      {"flag without its value", {"-key"}, {}, 2, "", nullptr},
      {"version with a value", {"-version=maybe"}, {}, 2, "", nullptr},
      {"help", {"-h"}, {}, 0, "", nullptr},
      {"long help", {"-help"}, {}, 0, "", nullptr},
      {"help after mcp", {"mcp", "--help"}, kKeyEnv, 0, "", nullptr},
  };
  for (const auto& c : cases) {
    // All rows share one test, so this trace is the only thing that identifies which row failed.
    SCOPED_TRACE(c.name);
    RunResult r = runBinary(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Usage and help text go to stderr without a fixed form, so only their presence is checked.
    if (c.errLogText == nullptr) {
      EXPECT_FALSE(r.err.empty());
    } else if (std::string(c.errLogText).empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // Stripping the final line feed and comparing the rest as one log line makes sure stderr
      // holds exactly one line. A second line would stay inside the compared text and fail the
      // match.
      EXPECT_TRUE(r.err.ends_with("\n") && isLogLine(r.err.substr(0, r.err.size() - 1), c.errLogText)) << r.err;
    }
  }
}

TEST(StartUp, MissingKeyStopsWithoutReadingInput) {
  // A complete ping is offered on stdin, but exit status 1 with an empty stdout shows that the key
  // check ends the program before any input is answered.
  RunResult r = runBinary({}, {}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(StartUp, HelpShowsDefaultsFromTheEnvironmentButNeverTheKey) {
  // The URL and template variables must appear in the help as the defaults, but the key's value
  // must never be printed.
  RunResult r = runBinary({"-help"}, {{"ZOROZAVODO_URL", "http://10.9.8.7:4321"},
                                      {"ZOROZAVODO_API_KEY", "very-secret-key"},
                                      {"ZOROZAVODO_TEMPLATE", "tpl-from-env"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // 1800 is the built-in default timeout; the same value is the timeout_s the sandbox cases below
  // expect when no flag is given.
  for (const char* want : {"-url", "-key", "-template", "-timeout", "-version", "http://10.9.8.7:4321",
                           "tpl-from-env", "1800", "QEL Sandbox API URL, e.g. ", "API key", "default template",
                           "default sandbox lifetime (seconds)", "print the version"}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  EXPECT_EQ(r.err.find("very-secret-key"), std::string::npos) << r.err;

}

TEST(StartUp, EndOfInputExitsZeroAfterAnsweringEveryLine) {
  RunResult r = runBinary({"-key", "k"}, {},
                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                          "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");  // no final line feed
  EXPECT_EQ(r.status, 0);
  std::string a = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  std::string b = R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n";
  EXPECT_TRUE(r.out == a + b || r.out == b + a) << r.out;
  // Pings write no log line; only tool calls do, as the logging test below checks.
  EXPECT_EQ(r.err, "");
}

// --- the configuration reaches the service ---

class ConfigTest : public ::testing::Test {
 protected:
  FakeService fake_;
  // Each ConfigTest has its own FakeService, so the budget reply is registered again for every
  // test and get_budget can succeed.
  void SetUp() override { fake_.on("GET", "/v1/budget", 200, R"({"ok":true})"); }
};

TEST_F(ConfigTest, UrlAndKeyComeFromTheEnvironmentOrTheFlags) {
  {
    McpProcess p({"mcp"}, {{"ZOROZAVODO_URL", fake_.url()}, {"ZOROZAVODO_API_KEY", "env-key"}});
    auto r = p.callTool("get_budget");
    EXPECT_FALSE(r.isError) << r.text;
    // The key has to arrive in the x-api-key header; last() returns the most recent request
    // matching the method and path.
    EXPECT_EQ(fake_.last("GET", "/v1/budget").headers["x-api-key"], "env-key");
  }
  {
    // The flags win over the variables.
    McpProcess p({"-url", fake_.url(), "-key", "flag-key"},
                 {{"ZOROZAVODO_URL", "http://127.0.0.1:1"}, {"ZOROZAVODO_API_KEY", "env-key"}});
    // The URL variable points elsewhere, so a request reaching fake_ shows that the -url flag was
    // used instead of the variable.
    auto r = p.callTool("get_budget");
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(fake_.last("GET", "/v1/budget").headers["x-api-key"], "flag-key");
  }
  // Exactly two requests, one per process, show that neither process contacts the service at
  // start-up.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST(StartUp, EmptyVariablesMeanTheBuiltInDefaults) {
  // Empty variables count as unset: help then shows the built-in URL and the template "base"
  // instead of an empty default.
  RunResult r = runBinary({"-h"}, {{"ZOROZAVODO_URL", ""}, {"ZOROZAVODO_TEMPLATE", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("http://127.0.0.1:3000"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("base"), std::string::npos) << r.err;
}

TEST_F(ConfigTest, TemplateAndTimeoutAreTheDefaultsOfNewSandboxes) {
  // The test only inspects the request body, so the reply just has to let create_sandbox succeed.
  fake_.on("POST", "/v1/sandboxes", 200, R"({"id":"sb_1","template":"x","vcpu":1,"memory_mb":512})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    const char* templ;
    std::int64_t timeoutS;
  } cases[] = {
      {"built-in defaults", {"mcp"}, {}, "base", 1800},
      {"template from the environment", {"mcp"}, {{"ZOROZAVODO_TEMPLATE", "env-tpl"}}, "env-tpl", 1800},
      {"empty template variable", {"mcp"}, {{"ZOROZAVODO_TEMPLATE", ""}}, "base", 1800},
      {"flags win", {"-template", "flag-tpl", "-timeout", "60"}, {{"ZOROZAVODO_TEMPLATE", "env-tpl"}}, "flag-tpl", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between rows means the body read below can only come from this row's process.
    fake_.clearRequests();
    Env env = c.env;
    // The URL and key are set on every row, so each process talks to fake_ whatever the row's own
    // environment contains.
    env["ZOROZAVODO_URL"] = fake_.url();
    env["ZOROZAVODO_API_KEY"] = "k";
    McpProcess p(c.args, env);
    // The tool's result is ignored; only what the process sent to the service is checked.
    p.callTool("create_sandbox");
    auto body = boost::json::parse(fake_.last("POST", "/v1/sandboxes").body);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.at("template"), boost::json::value(c.templ));
    // timeout_s is either the -timeout flag or the built-in 1800 seconds; the template variable
    // has no effect on it.
    EXPECT_EQ(body.at("timeout_s").to_number<std::int64_t>(), c.timeoutS);
  }
}

// --- the dispatcher over pipes ---

class StdioTest : public ::testing::Test {
 protected:
  FakeService fake_;
  // Declared after fake_, so the process is destroyed before the service it talks to. It is
  // created in SetUp once fake_.url() is available.
  std::unique_ptr<McpProcess> mcp_;
  void SetUp() override {
    mcp_ = std::make_unique<McpProcess>(
        std::vector<std::string>{"mcp"}, Env{{"ZOROZAVODO_URL", fake_.url()}, {"ZOROZAVODO_API_KEY", "k"}});
  }
};

TEST_F(StdioTest, AnswersLinesWithExactBytesAndSkipsBlankOnesAndNotifications) {
  // Each input is followed by a ping with a known id, so "nothing was
  // written" shows as the ping's answer coming next.
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // "" for no output
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"text id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {"object id", R"({"jsonrpc":"2.0","id":{"k": [1, 2.50]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"k":[1,2.50]},"result":{}})"},
      {"carriage return and blanks around", " \t{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"} \r",
       R"({"jsonrpc":"2.0","id":8,"result":{}})"},
      {"unicode blanks around", "\u00a0\u3000{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\u2028",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"empty line", "", ""},
      {"blank line", " \t \r", ""},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"null", "null", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"version 1.0", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid JSON-RPC request"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":3,"method":"foo/bar"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method \"foo/bar\" is not supported"}})"},
      {"missing tool name", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"missing tool name"}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"Unknown tool nope","type":"text"}],"isError":true}})"},
      {"prompts", R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})"},
  };
  // A ping with the text id "next" separates the rows: its answer marks where a row's own output
  // ends.
  const std::string marker = R"({"jsonrpc":"2.0","id":"next","method":"ping"})";
  const std::string markerReply = R"({"jsonrpc":"2.0","id":"next","result":{}})";
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One at a time, so that the order of the replies is fixed.
    mcp_->write(c.line + "\n");
    std::size_t expect = c.want.empty() ? 1 : 2;
    if (!c.want.empty()) {
      // The test waits for the row's own answer before sending the marker, so the marker reply can
      // never overtake it even if requests run concurrently.
      ASSERT_TRUE(mcp_->waitForLines(seen + 1));
    }
    mcp_->write(marker + "\n");
    ASSERT_TRUE(mcp_->waitForLines(seen + expect));
    auto lines = mcp_->lines();
    if (!c.want.empty()) {
      EXPECT_EQ(lines[seen], c.want);
    }
    // The marker reply being the last new line proves that a silent row wrote nothing and an
    // answering row wrote exactly one line.
    EXPECT_EQ(lines[seen + expect - 1], markerReply);
    seen += expect;
  }
}

TEST_F(StdioTest, InitializeEchoesASupportedVersionOrFallsBack) {
  struct Case {
    boost::json::value params;
    const char* want;
  } cases[] = {
      {boost::json::object{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {boost::json::object{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
      {boost::json::object{{"protocolVersion", "2030-01-01"}}, "2025-06-18"},
      {boost::json::object{{"protocolVersion", 5}}, "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto resp = mcp_->request("initialize", c.params);
    // A supported version is echoed back. An unknown date, a non-text value or missing params (the
    // nullptr row) all get 2025-06-18.
    EXPECT_EQ(resp.at("result").at("protocolVersion"), boost::json::value(c.want)) << c.params;
  }
}

TEST_F(StdioTest, EveryToolCallLogsOneLine) {
  // A 500 reply carrying an "error" field must turn into a tool error whose text is "Error: "
  // followed by that field.
  fake_.on("GET", "/v1/budget", 500, R"({"error":"budget store down"})");
  auto r = mcp_->callTool("get_budget");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: budget store down");
  mcp_->callTool("no_such_tool");
  // Closing stdin lets the process exit, after which its stderr is complete and safe to scan.
  mcp_->closeStdin();
  ASSERT_EQ(mcp_->waitExit(), 0);
  std::string err = mcp_->stderrText();
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} mcp ([0-9a-f]{8}) (\S+) \((0s|\d+ms|\d+(\.\d{1,3})?s)\) isError=(true|false)\n)");
  std::vector<std::string> tools;
  std::vector<std::string> sessions;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    // Group 5 rather than 4 is used, because the optional fraction inside the duration takes group
    // 4.
    tools.push_back((*it)[2].str() + " " + (*it)[5].str());
    sessions.push_back((*it)[1].str());
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"get_budget true", "no_such_tool true"})) << err;
  ASSERT_EQ(sessions.size(), 2u);
  // Both calls come from one process, so they must carry the same session id.
  EXPECT_EQ(sessions[0], sessions[1]);
}


// libcurl and its TLS stack cost more start-up time and memory than the
// rest of the program; they are loaded by the first call that reaches the
// service, and that call must work as well as any later one.
TEST_F(StdioTest, LibcurlIsLoadedByTheFirstCallThatNeedsIt) {
  auto libcurlMapped = [&] {
    // /proc/<pid>/maps lists every file mapped into the child, so a library name appears there
    // once it has been loaded.
    std::ifstream maps("/proc/" + std::to_string(mcp_->pid()) + "/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find("libcurl") != std::string::npos;
  };
  mcp_->initialize();
  mcp_->request("tools/list");
  // initialize and tools/list never reach the service, so libcurl must not be mapped yet.
  EXPECT_FALSE(libcurlMapped());
  fake_.on("GET", "/v1/budget", 200, R"({"daily_limit_usd":5,"spent_today_usd":1.25})");
  auto r = mcp_->callTool("get_budget");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_TRUE(libcurlMapped());
  // Exactly one request: the get_budget call, and nothing sent earlier.
  EXPECT_EQ(fake_.requests().size(), 1u);
}
TEST_F(StdioTest, ASlowCallDoesNotHoldALaterPing) {
  Gate gate;
  fake_.on("GET", "/v1/budget", [gate](const RecordedRequest&) {
    gate.wait();
    return reply(R"({"spent":1})");
  });
  // send returns the request's id without waiting for the answer.
  long long slow = mcp_->send("tools/call", boost::json::object{{"name", "get_budget"}, {"arguments", {}}});
  // Waiting until the call has reached the fake means the ping below is sent while that call is
  // held inside the handler.
  ASSERT_TRUE(fake_.waitForRequests(1));
  // The slow call is still inside the service; the ping must come back.
  auto ping = mcp_->request("ping");
  // The ping is the second request sent, so it carries id 2; the slow call is id 1.
  EXPECT_EQ(ping, boost::json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  gate.open();
  auto resp = mcp_->awaitResponse(slow);
  auto lines = mcp_->lines();
  // Exactly two lines, with the ping's answer first: a later request was answered before an
  // earlier one that was still running.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The tool's text is the service body printed again with indentation, so {"spent":1} comes back
  // as a three-line text.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\n \"spent\": 1\n}","type":"text"}],"isError":false}})");
}

TEST_F(StdioTest, ManySlowCallsAllRunAtOnce) {
  // More calls than any fixed pool would hold; each waits until all have
  // reached the service, which only happens if none waits for another.
  constexpr int kCalls = 40;
  Gate gate;
  fake_.on("GET", "/v1/budget", [gate](const RecordedRequest&) {
    gate.wait();
    return reply(R"({})");
  });
  std::vector<long long> ids;
  for (int k = 0; k < kCalls; ++k) {
    ids.push_back(mcp_->send("tools/call", boost::json::object{{"name", "get_budget"}}));
  }
  // No handler returns before the gate opens, so if any call waited behind another, the count
  // would stay below 40 and this wait would time out after 30 s.
  EXPECT_TRUE(fake_.waitForRequests(kCalls, std::chrono::seconds(30)));
  // The gate is opened even when the wait failed, so the held handlers return and the test can
  // finish.
  gate.open();
  for (long long id : ids) {
    auto resp = mcp_->awaitResponse(id);
    EXPECT_EQ(resp.at("result").at("isError"), boost::json::value(false));
  }
}

TEST_F(StdioTest, EndOfInputWaitsForTheRunningCall) {
  Gate gate;
  fake_.on("GET", "/v1/budget", [gate](const RecordedRequest&) {
    gate.wait();
    return reply(R"([])");
  });
  // The call is held in the fake while stdin is closed, to check that the end of input waits for
  // it.
  long long id = mcp_->send("tools/call", boost::json::object{{"name", "get_budget"}});
  ASSERT_TRUE(fake_.waitForRequests(1));
  mcp_->closeStdin();
  // Input has ended and the call is still held: the process must still be
  // there to answer it.
  EXPECT_FALSE(mcp_->waitExit(std::chrono::milliseconds(200)).has_value());
  gate.open();
  EXPECT_EQ(mcp_->waitExit(), 0);
  auto lines = mcp_->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The single line is the held call's answer, written after the end of input and before exit
  // status 0.
  EXPECT_EQ(lines[0], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                          R"(,"result":{"content":[{"text":"[]","type":"text"}],"isError":false}})");
}

// The input ends at every moment a host can end it: while a call is on its
// way to the service, right behind quick lines, without a last line feed.
// Each shape runs many times, as a race between the end of the input and a
// call in progress shows only now and then.
TEST(EndOfInput, EveryLineReadIsAnsweredOnceAndTheProgramExits) {
  FakeService fake;
  fake.on("GET", "/v1/budget", [](const RecordedRequest&) {
    // The 20 ms delay keeps each call in progress while the rest of the input, and its end,
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return reply(R"({"spent":1})");
  });
  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"get_budget","arguments":{}}})";
  };
  auto ping = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; };
  struct Case {
    const char* name;
    std::string input;
    std::vector<int> ids;  // every id that must be answered
  };
  const std::vector<Case> cases = {
      {"one call", call(1) + "\n", {1}},
      {"one call without a last line feed", call(1), {1}},
      {"pings then a call", ping(1) + "\n" + ping(2) + "\n" + call(3) + "\n", {1, 2, 3}},
      {"a call then pings", call(1) + "\n" + ping(2) + "\n" + ping(3), {1, 2, 3}},
      {"calls side by side", call(1) + "\n" + call(2) + "\n" + ping(3) + "\n" + call(4) + "\n", {1, 2, 3, 4}},
  };
  // 15 rounds of 5 shapes make 75 runs, because a race between the end of input and a running call
  // only fails now and then.
  constexpr int kRounds = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      RunResult r = runBinary({"mcp"}, {{"ZOROZAVODO_URL", fake.url()}, {"ZOROZAVODO_API_KEY", "k"}}, c.input,
                              std::chrono::seconds(60));
      ASSERT_EQ(r.status, 0) << "round " << round << "\n" << r.err;
      // A multiset makes both a missing answer and a duplicate one show up as an inequality with
      // the expected ids.
      std::multiset<long long> answered;
      std::istringstream out(r.out);
      for (std::string line; std::getline(out, line);) {
        auto v = boost::json::parse(line);
        answered.insert(v.at("id").to_number<long long>());
        // Every line must be a result; an error answer would mean a request was mishandled while
        // input was ending.
        EXPECT_TRUE(v.as_object().contains("result")) << line;
      }
      ASSERT_EQ(answered, std::multiset<long long>(c.ids.begin(), c.ids.end())) << "round " << round << "\n" << r.out;
    }
  }
}

TEST_F(StdioTest, TooDeepNestingIsAParseErrorAndTheServerGoesOn) {
  // 200000 levels is far past the limit of 10000. The answer has id null and code -32700 because
  // the line fails to parse before any id could be read.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  mcp_->write(deep + "\n");
  ASSERT_TRUE(mcp_->waitForLines(1));
  EXPECT_EQ(mcp_->lines()[0],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: nesting deeper than 10000 levels"}})");
  // The same inside a request object.
  mcp_->write(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}\n");
  ASSERT_TRUE(mcp_->waitForLines(2));
  EXPECT_EQ(mcp_->lines()[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON: nesting deeper than 10000 levels"}})");
  // Deep but within the limit: the call goes through.
  fake_.on("GET", "/v1/budget", 200, "{}");
  // 9000 levels is under the limit of 10000, so the line parses and the call is answered under its
  // own id "t".
  std::string nested = std::string(9000, '[') + std::string(9000, ']');
  mcp_->write(R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"get_budget","arguments":{"a":)" +
              nested + "}}}\n");
  ASSERT_TRUE(mcp_->waitForLines(3));
  EXPECT_EQ(mcp_->lines()[2], R"({"jsonrpc":"2.0","id":"t","result":{"content":[{"text":"{}","type":"text"}],"isError":false}})");
  // One more ping shows the server is still answering after the rejected lines.
  EXPECT_EQ(mcp_->request("ping").at("result"), boost::json::object{});
}

// --- the line limit ---

constexpr std::size_t kLineMax = 64u << 20;

// A ping of exactly `size` bytes, padded inside a params text.
std::string pingOfSize(const std::string& id, std::size_t size) {
  // For id "1" the head is 50 bytes and the tail 2, so the padding is size minus 52 x's. size must
  // be at least head plus tail, and it does not count the line feed the callers add.
  std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(LineLimit, ALineOneByteShortOfTheLimitIsHandled) {
  McpProcess p({"-key", "k"}, {});
  // kLineMax is 64 << 20 = 67108864 bytes. A line of one byte less, plus its line feed, must still
  // be answered.
  p.write(pingOfSize("1", kLineMax - 1) + "\n");
  EXPECT_EQ(p.awaitResponse(1), boost::json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  // The last line may end without a line feed.
  p.write(pingOfSize("2", kLineMax - 1));
  p.closeStdin();
  EXPECT_EQ(p.waitExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(p.lines(), (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                                  R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
  // Pings write no log line, and a line within the limit produces no error.
  EXPECT_EQ(p.stderrText(), "");
}

// A line of exactly kLineMax bytes is fatal. Answers already started still go out, the line after
// it is never answered, and the exit status is 1.
TEST(LineLimit, ALineOfTheLimitEndsTheProgramAfterEarlierAnswers) {
  Gate gate;
  FakeService fake;
  fake.on("GET", "/v1/budget", [gate](const RecordedRequest&) {
    gate.wait();
    return reply("{}");
  });
  McpProcess p({"-key", "k", "-url", fake.url()}, {});
  long long slow = p.send("tools/call", boost::json::object{{"name", "get_budget"}});
  ASSERT_TRUE(fake.waitForRequests(1));
  p.write(R"({"jsonrpc":"2.0","id":"before","method":"ping"})" "\n");
  ASSERT_TRUE(p.waitForLines(1));
  p.write(pingOfSize("\"long\"", kLineMax) + "\n");
  p.write(R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n");
  // The running call still answers before the program ends.
  EXPECT_FALSE(p.waitExit(std::chrono::milliseconds(200)).has_value());
  gate.open();
  EXPECT_EQ(p.waitExit(std::chrono::seconds(60)), 1);
  auto lines = p.lines();
  // Two lines only: "before" and the held call. Neither the long ping nor the "after" ping gets an
  // answer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":"before","result":{}})");
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(slow) +
                          R"(,"result":{"content":[{"text":"{}","type":"text"}],"isError":false}})");
  // The tool call's line, then the fatal one.
  std::vector<std::string> errLines;
  std::stringstream err(p.stderrText());
  for (std::string l; std::getline(err, l);) errLines.push_back(l);
  ASSERT_EQ(errLines.size(), 2u) << p.stderrText();
  EXPECT_NE(errLines[0].find(" mcp "), std::string::npos) << errLines[0];
  std::smatch m;
  // The fatal line carries the log prefix followed by some text, and it is not a tool-call line.
  EXPECT_TRUE(std::regex_search(errLines[1], m, kLogPrefix) && static_cast<std::size_t>(m.length()) < errLines[1].size()) << errLines[1];
  EXPECT_EQ(errLines[1].find(" mcp "), std::string::npos) << errLines[1];
}

// --- a host that stops reading ---

TEST(ClosedStdout, WritesFailQuietlyAndTheProgramEndsNormally) {
  // Spawned by hand rather than with the helpers, so the test controls every descriptor and the
  // child's SIGPIPE disposition.
  int inPipe[2], outPipe[2];
  ASSERT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  ::close(outPipe[0]);  // nobody will ever read the answers

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  // Start with SIGPIPE at its default, as a host would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // POSIX_SPAWN_SETSIGDEF resets SIGPIPE in the child to its default action, which kills the
  // process unless the program handles it. WIFEXITED below would catch that.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::string bin = ZZ_BINARY;
  std::string key = "-key=k";
  char* argv[] = {bin.data(), key.data(), nullptr};
  // An empty environment, so the only configuration the child gets is the -key flag.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(devnull);

  std::string input;
  for (int k = 1; k <= 50; ++k) input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(k) + ",\"method\":\"ping\"}\n";
  // The test process ignores SIGPIPE itself, so a write to the child's input after the child has
  // gone returns an error instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(inPipe[1]);
  int status = 0;
  // The test waits for exactly this child and then requires a normal exit with status 0, not death
  // by a signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
}  // namespace zz::test
