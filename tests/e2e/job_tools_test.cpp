// The background job tools through the real binary against the fake
// service: the exact requests (method, path with query, body) and the whole
// result texts, for run_job, the job views, the log reader, waiting, result
// file download, cancel and retry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/gate.h"
#include "support/shared_server.h"

namespace zz::test {
namespace {

constexpr const char* kRunsDetached =
    " It runs without this connection \u2013 wait with wait_jobs(job_ids) or check back with "
    "get_job_summary(job_id).";

// Adds nothing to SharedServerTest. The fake_ service and the mcp_ process that every test here
// uses come from it.
class JobToolsTest : public SharedServerTest {};

// One case of a tool call whose request body is compared byte for byte. A case therefore checks
// member order, number form and which arguments are dropped, not only which values arrive.
struct BodyCase {
  const char* what;
  // JSON text of the tool's arguments, passed to call as is.
  const char* args;
  // The exact body the fake must receive.
  const char* body;
};

// One case of a service reply and the whole tool text it must turn into.
struct TextCase {
  const char* what;
  const char* reply;
  // A std::string rather than a pointer, so that cases can append kRunsDetached.
  std::string text;
};

// --- run_job ---

TEST_F(JobToolsTest, RunJobSendsTheRequestFieldsInOrder) {
  // Traced from the cases: the body keeps a fixed member order whatever the argument order; texts
  // "3", "600" and "0.10" become numbers where the service wants them; env numbers become texts
  // (1000000 gives "1e+06"); allow drops non-texts (5); a non-object input (3) goes; depends_on
  // drops the text "2" and cuts 3.9 to 3; max_cost given as the number 0.1 and artifacts do not
  // appear in the body.
  const BodyCase cases[] = {
      {"command only", R"({"command":"make test"})", R"({"command":"make test"})"},
      {"cost limits: eur first, both texts",
       R"({"command":"x","max_cost":"0.10","max_cost_eur":"0.09","template":"py"})",
       R"({"template":"py","command":"x","max_cost_eur":"0.09","max_cost":"0.10"})"},
      {"wasm job without command",
       R"({"wasm":{"module_b64":"AGFzbQ==","args":["-v"],"memory_mb":64,"custom":true}})",
       R"({"command":"","runtime":"wasi","wasm":{"args":["-v"],"custom":true,"memory_mb":64,"module_b64":"AGFzbQ=="}})"},
      {"network off wins over allow; retry; dependency cache false",
       R"({"command":"x","internet":false,"allow":["pypi.org"],"max_attempts":"3","dependency_cache":false})",
       R"({"command":"x","network":{"mode":"none"},"retry":{"max_attempts":3},"dependency_cache":false})"},
      {"allowlist, env in text form, timeout as text",
       R"({"command":"x","allow":["10.1.0.0/16",5],"env":{"PORT":8080,"BIG":1000000},"timeout_s":"600"})",
       R"({"command":"x","env":{"BIG":"1e+06","PORT":"8080"},"timeout_s":600,)"
       R"("network":{"mode":"allowlist","allow":["10.1.0.0/16"]}})"},
      {"inputs and the shared optimize_for, wrong kinds dropped",
       R"({"command":"x","inputs":[{"job_id":"job_1","name":"output/d.csv","as":"d.csv"},3],)"
       R"("optimize_for":"price","max_cost":0.1,"artifacts":"out/","compute_class":"economy"})",
       R"({"command":"x","compute_class":"economy","inputs":[{"as":"d.csv","job_id":"job_1","name":"output/d.csv"}],)"
       R"("optimize_for":"price"})"},
      {"depends_on is read though run_job does not list it", R"({"command":"x","depends_on":[1,"2",3.9]})",
       R"({"command":"x","depends_on":[1,3]})"},
  };
  // One route serves every case, and its reply is the same each time, because only the request is
  // compared here.
  fake_->on("POST", "/v1/jobs", 200, R"({"id":"job_1","status":"queued"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that only() sees just this case's request.
    fake_->clearRequests();
    auto r = call("run_job", c.args);
    EXPECT_FALSE(r.isError) << r.text;
    auto req = only();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/jobs");
    // Header names are looked up in lower case.
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.headers["x-api-key"], "test-key");
    EXPECT_EQ(req.body, c.body);
  }
}

// None of these gives a usable command: absent, empty, a list, or a wasm object under a runtime
// other than the one the wasm case above ends up sending.
TEST_F(JobToolsTest, RunJobWithoutCommandSendsNothing) {
  for (const char* args : {R"({})", R"({"command":""})", R"({"command":["ls"]})",
                           R"({"runtime":"firecracker","wasm":{"module":"m"}})"}) {
    SCOPED_TRACE(args);
    fake_->clearRequests();
    auto r = call("run_job", args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Missing parameter: command.");
    // The refusal comes before any request reaches the service.
    EXPECT_TRUE(fake_->requests().empty());
  }
}

TEST_F(JobToolsTest, RunJobAnswersWithIdStatusAndWorstCase) {
  // Traced from the cases: keys are matched without regard to case; a null or absent max_cost
  // drops the cost sentence; a reply that is not an object, or is empty, still succeeds, with
  // empty id and status.
  const TextCase cases[] = {
      {"with cost", R"({"id":"job_7","status":"queued","max_cost":{"amount":"0.42","currency":"EUR"}})",
       std::string("Job job_7 accepted (queued). Worst-case cost 0.42 EUR.") + kRunsDetached},
      {"null cost", R"({"id":"job_7","status":"running","max_cost":null})",
       std::string("Job job_7 accepted (running).") + kRunsDetached},
      {"no cost", R"({"id":"job_7","status":"queued","extra":1})",
       std::string("Job job_7 accepted (queued).") + kRunsDetached},
      {"keys matched without regard to case", R"({"ID":"job_8","Status":"queued","MAX_COST":{"Amount":"1","CURRENCY":"USD"}})",
       std::string("Job job_8 accepted (queued). Worst-case cost 1 USD.") + kRunsDetached},
      {"reply not an object", R"(["job_7"])", std::string("Job  accepted ().") + kRunsDetached},
      {"empty reply", "", std::string("Job  accepted ().") + kRunsDetached},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same route is registered again for each case, and the case relies on the newer reply
    // being served.
    fake_->on("POST", "/v1/jobs", 200, c.reply);
    auto r = call("run_job", R"({"command":"x"})");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(JobToolsTest, RunJobShowsTheServicesRefusal) {
  // A refusal with an error member becomes "Error: " followed by that member's text alone.
  fake_->on("POST", "/v1/jobs", 402, R"({"error":"worst case 0.50 EUR exceeds max_cost 0.10"})");
  auto r = call("run_job", R"({"command":"x","max_cost":"0.10"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: worst case 0.50 EUR exceeds max_cost 0.10");
}

// --- the job views ---

struct PathCase {
  // Tool name; the four views share one handler below.
  const char* tool;
  const char* jobId;  // JSON text of the job_id argument
  // Expected request target, with the id encoded as a single path segment.
  const char* target;
};

TEST_F(JobToolsTest, ViewsGetTheirPathWithTheIdAsOneSegment) {
  // From the cases: letters, digits and : = @ $ & + ~ . _ - stay as they are; '/', space, '?', ';'
  // and ',' are percent-encoded; é goes out as its two UTF-8 bytes, %C3%A9. The id ".." is passed
  // unchanged.
  const PathCase cases[] = {
      {"get_job_summary", R"("job_1")", "/v1/jobs/job_1/summary"},
      {"get_job_status", R"("job_1")", "/v1/jobs/job_1"},
      {"get_job_result", R"("job_1")", "/v1/jobs/job_1/receipt"},
      {"list_job_artifacts", R"("job_1")", "/v1/jobs/job_1/artifacts"},
      {"get_job_summary", R"("a/b c")", "/v1/jobs/a%2Fb%20c/summary"},
      {"get_job_status", R"("x:y=z@$&+~._-")", "/v1/jobs/x:y=z@$&+~._-"},
      {"get_job_status", R"("j?q;1,\u00e9")", "/v1/jobs/j%3Fq%3B1%2C%C3%A9"},
      {"get_job_result", R"("..")", "/v1/jobs/../receipt"},
  };
  // A prefix route catches every path under /v1/jobs/, so one handler answers all tools and ids in
  // the table.
  fake_->onPrefix("GET", "/v1/jobs/", [](const RecordedRequest&) {
    FakeReply reply;
    reply.body = R"({"a":1,"b":[true,{}]})";
    return reply;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.jobId);
    fake_->clearRequests();
    // The id is spliced in as raw JSON text, not quoted again.
    auto r = call(c.tool, std::string(R"({"job_id":)") + c.jobId + "}");
    EXPECT_FALSE(r.isError) << r.text;
    auto req = only();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, "");
    // A GET carries neither a body nor a content-type.
    EXPECT_EQ(req.headers.count("content-type"), 0u);
    // The reply comes back re-indented with one space per level.
    EXPECT_EQ(r.text, "{\n \"a\": 1,\n \"b\": [\n  true,\n  {}\n ]\n}");
  }
}

TEST_F(JobToolsTest, ViewsWithoutJobIdSendNothing) {
  // Seven tools, each with four bad ids: absent, empty, a number, null. The text is lower case and
  // has no full stop, unlike run_job's "Missing parameter: command.".
  for (const char* tool : {"get_job_summary", "get_job_status", "get_job_result", "list_job_artifacts",
                           "get_job_logs", "cancel_job", "retry_job"}) {
    for (const char* args : {R"({})", R"({"job_id":""})", R"({"job_id":5})", R"({"job_id":null})"}) {
      SCOPED_TRACE(std::string(tool) + " " + args);
      fake_->clearRequests();
      auto r = call(tool, args);
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, "missing parameter: job_id");
      // Each refusal comes before any request reaches the service.
      EXPECT_TRUE(fake_->requests().empty());
    }
  }
}

TEST_F(JobToolsTest, ViewsPassTheReplyOnAsIndentedJson) {
  const TextCase cases[] = {
      {"numbers and escapes kept as sent", R"({"cost":1.20,"s":"a\u003cb","n":null})",
       "{\n \"cost\": 1.20,\n \"s\": \"a\\u003cb\",\n \"n\": null\n}"},
      {"white space around the reply is not part of it", " [1]\n", "[\n 1\n]"},
      {"empty body", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->on("GET", "/v1/jobs/job_1/summary", 200, c.reply);
    auto r = call("get_job_summary", R"({"job_id":"job_1"})");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  // A 404 with an error member gives "Error: " plus that member.
  fake_->on("GET", "/v1/jobs/job_1/summary", 404, R"({"error":"job not found"})");
  auto r = call("get_job_summary", R"({"job_id":"job_1"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: job not found");
}

// --- get_job_logs ---

struct LogPathCase {
  // Trace label for the case.
  const char* what;
  // Spliced in after job_id, so a non-empty value starts with a comma.
  const char* args;  // members besides job_id
  // The expected query string, compared apart from the path.
  const char* query;
};

TEST_F(JobToolsTest, LogReaderChoosesDigestOrRawAndItsQuery) {
  // Rules shown by the cases: with no string mode and no offset key, the digest is used
  // (mode=summary, max_chars 6000). An offset key, even a null one, or a mode that is not one of
  // summary, tail or errors asks for raw; "TAIL" counts as raw, since mode is case-sensitive. In
  // raw the limit defaults to 16000, and 0, negative values or anything over 60000 fall back to
  // 16000; "raw" without an offset reads the end (offset=-limit). Offset text "0x10" becomes 16.
  // max_chars is sent unchecked.
  const LogPathCase cases[] = {
      {"default digest", R"()", "mode=summary&max_chars=6000"},
      {"offset 0, no mode: raw from the start", R"(,"offset":0)", "offset=0&limit=16000"},
      {"mode raw: the end of the log", R"(,"mode":"raw")", "offset=-16000&limit=16000"},
      {"raw limit moves the default offset", R"(,"mode":"raw","limit":500)", "offset=-500&limit=500"},
      {"limit 0 replaced", R"(,"mode":"raw","limit":0)", "offset=-16000&limit=16000"},
      {"negative limit replaced", R"(,"mode":"raw","limit":-5)", "offset=-16000&limit=16000"},
      {"limit 60001 replaced, not capped", R"(,"mode":"raw","limit":60001,"offset":7)", "offset=7&limit=16000"},
      {"limit 60000 kept", R"(,"mode":"raw","limit":60000)", "offset=-60000&limit=60000"},
      {"limit as text", R"(,"offset":5,"limit":"100")", "offset=5&limit=100"},
      {"tail ignores offset and limit", R"(,"mode":"tail","offset":100,"limit":5)", "mode=tail&max_chars=6000"},
      {"errors with a budget", R"(,"mode":"errors","max_chars":50)", "mode=errors&max_chars=50"},
      {"budget above the range sent unchanged", R"(,"max_chars":250000)", "mode=summary&max_chars=250000"},
      {"negative budget sent unchanged", R"(,"mode":"summary","max_chars":-1)", "mode=summary&max_chars=-1"},
      {"mode in capitals is raw", R"(,"mode":"TAIL")", "offset=-16000&limit=16000"},
      {"unknown mode is raw", R"(,"mode":"full","max_chars":10)", "offset=-16000&limit=16000"},
      {"mode as number: no mode", R"(,"mode":3)", "mode=summary&max_chars=6000"},
      {"mode as number with offset: raw", R"(,"mode":3,"offset":-10)", "offset=-10&limit=16000"},
      {"null offset still asks for raw", R"(,"offset":null)", "offset=-16000&limit=16000"},
      {"empty mode and offset text", R"(,"mode":"","offset":"0x10")", "offset=16&limit=16000"},
  };
  // The job id "j/1" must reach the path as one segment, j%2F1.
  fake_->on("GET", "/v1/jobs/j%2F1/logs", 200, R"({"status":"running"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    auto r = call("get_job_logs", std::string(R"({"job_id":"j/1")") + c.args + "}");
    EXPECT_FALSE(r.isError) << r.text;
    auto req = only();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/jobs/j%2F1/logs");
    EXPECT_EQ(req.query, c.query);
  }
}

struct LogTextCase {
  // Trace label for the case.
  const char* what;
  const char* args;
  // The service's body for the log request.
  const char* reply;
  // The whole expected tool text.
  std::string text;
};

TEST_F(JobToolsTest, LogReaderHeaders) {
  // Raw header: "[job <status>, bytes <offset>–<next_offset> of <size>", then ", end of log]" when
  // complete or ", continue with offset=<next_offset>]". An empty object yields zeros. A digest
  // header names mode, lines and bytes, adds "exit N" only when exit_code is a number, and appends
  // test_results in its raw text, spaces kept, except in summary mode. Replies whose members have
  // the wrong kind fall back to indented JSON.
  const LogTextCase cases[] = {
      {"raw window, more to come", R"({"job_id":"j","offset":0})",
       R"({"data":"line 1\nline 2\n","offset":0,"next_offset":16000,"size":40000,"complete":false,"status":"running"})",
       "[job running, bytes 0\u201316000 of 40000, continue with offset=16000]\nline 1\nline 2\n"},
      {"raw window at the end", R"({"job_id":"j","mode":"raw"})",
       R"({"data":"done\n","offset":39000,"next_offset":40000,"size":40000,"complete":true,"status":"succeeded"})",
       "[job succeeded, bytes 39000\u201340000 of 40000, end of log]\ndone\n"},
      {"raw reply with nothing in it", R"({"job_id":"j","mode":"raw"})", R"({})",
       "[job , bytes 0\u20130 of 0, continue with offset=0]\n"},
      {"raw reply that does not fit is shown as JSON", R"({"job_id":"j","mode":"raw"})",
       R"({"size":"big","data":"x"})", "{\n \"size\": \"big\",\n \"data\": \"x\"\n}"},
      {"raw reply that is a list", R"({"job_id":"j","mode":"raw"})", R"([1])", "[\n 1\n]"},
      {"digest with exit code 0 and tests left out in summary", R"({"job_id":"j"})",
       R"({"text":"3 passed","size":1200,"lines":40,"status":"succeeded","exit_code":0,"test_results":{"passed":3}})",
       "[job succeeded, exit 0, summary of 40 lines / 1200 bytes \u2013 mode=raw for the full log]\n3 passed"},
      {"digest without exit code", R"({"job_id":"j","mode":"tail"})",
       R"({"text":"...","size":10,"lines":2,"status":"running"})",
       "[job running, tail of 2 lines / 10 bytes \u2013 mode=raw for the full log]\n..."},
      {"digest with null exit code", R"({"job_id":"j","mode":"tail"})",
       R"({"text":"t","size":1,"lines":1,"status":"running","exit_code":null})",
       "[job running, tail of 1 lines / 1 bytes \u2013 mode=raw for the full log]\nt"},
      {"tests appended as sent in errors mode", R"({"job_id":"j","mode":"errors"})",
       R"({"text":"E1","size":5,"lines":1,"status":"failed","exit_code":2,"test_results":{"failed": 1, "cost":1.50}})",
       "[job failed, exit 2, errors of 1 lines / 5 bytes \u2013 mode=raw for the full log]\nE1\n"
       "[test_results] {\"failed\": 1, \"cost\":1.50}"},
      {"null tests appended as null", R"({"job_id":"j","mode":"tail"})",
       R"({"text":"t","size":1,"lines":1,"status":"failed","test_results":null})",
       "[job failed, tail of 1 lines / 1 bytes \u2013 mode=raw for the full log]\nt\n[test_results] null"},
      {"digest reply that does not fit is shown as JSON", R"({"job_id":"j"})", R"({"lines":"many"})",
       "{\n \"lines\": \"many\"\n}"},
      {"empty reply", R"({"job_id":"j"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->on("GET", "/v1/jobs/j/logs", 200, c.reply);
    auto r = call("get_job_logs", c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  // A 404 gives "Error: " plus the service's error member, as for the other views.
  fake_->on("GET", "/v1/jobs/j/logs", 404, R"({"error":"job not found"})");
  auto r = call("get_job_logs", R"({"job_id":"j"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: job not found");
}

// A raw window is not cut like other long texts: the assistant pages through
// the log by offsets, so the whole window must arrive.
TEST_F(JobToolsTest, LogReaderSendsTheWholeRawWindow) {
  // Worked numbers: 60000 'a' plus "tail" makes 60004 characters. That is past the 60000-character
  // mark where other long texts get cut (see the 1 MiB download case), yet the whole window must
  // arrive intact.
  std::string data(60000, 'a');
  data += "tail";
  fake_->on("GET", "/v1/jobs/j/logs", 200,
            R"({"data":")" + data + R"(","offset":0,"next_offset":60004,"size":60004,"complete":true,"status":"x"})");
  // 60000 is the largest limit kept unchanged.
  auto r = call("get_job_logs", R"({"job_id":"j","offset":0,"limit":60000})");
  EXPECT_EQ(r.text, "[job x, bytes 0\u201360004 of 60004, end of log]\n" + data);
}

// --- wait_jobs ---

TEST_F(JobToolsTest, WaitSendsFourMembersUnbounded) {
  // The body always has four members in alphabetical order. Lists drop empty and non-text ids, and
  // a list that ends up empty, or a single text in place of a list, is sent as null. timeout_s
  // defaults to 30; "45" becomes 45 and 12.9 becomes 12, with no upper or lower bound applied. An
  // until that is not a text becomes "".
  const BodyCase cases[] = {
      {"no arguments", R"({})", R"({"batch_ids":null,"job_ids":null,"timeout_s":30,"until":""})"},
      {"ids filtered", R"({"job_ids":["job_1","",5,"job_2"],"batch_ids":["bat_1"]})",
       R"({"batch_ids":["bat_1"],"job_ids":["job_1","job_2"],"timeout_s":30,"until":""})"},
      {"a single id text is not a list", R"({"job_ids":"job_1","batch_ids":[""]})",
       R"({"batch_ids":null,"job_ids":null,"timeout_s":30,"until":""})"},
      {"until passed unchanged", R"({"until":"ALL","timeout_s":"45"})",
       R"({"batch_ids":null,"job_ids":null,"timeout_s":45,"until":"ALL"})"},
      {"until as number", R"({"until":1,"timeout_s":12.9})",
       R"({"batch_ids":null,"job_ids":null,"timeout_s":12,"until":""})"},
      {"no bound on the time", R"({"until":"all","timeout_s":600})",
       R"({"batch_ids":null,"job_ids":null,"timeout_s":600,"until":"all"})"},
      {"zero and negative times go out", R"({"timeout_s":-1})",
       R"({"batch_ids":null,"job_ids":null,"timeout_s":-1,"until":""})"},
  };
  // The same indented reply checks the text side for every case.
  fake_->on("POST", "/v1/jobs/wait", 200, R"({"done":false,"jobs":[]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    auto r = call("wait_jobs", c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "{\n \"done\": false,\n \"jobs\": []\n}");
    auto req = only();
    EXPECT_EQ(req.target, "/v1/jobs/wait");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.body, c.body);
  }
  // A refusal of the wait is reported like any other service error.
  fake_->on("POST", "/v1/jobs/wait", 400, R"({"error":"nothing to wait for"})");
  auto r = call("wait_jobs", R"({})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: nothing to wait for");
}

// The service holds the wait until the test lets it go; a ping sent after
// the wait must be answered meanwhile.
TEST_F(JobToolsTest, SlowWaitDoesNotHoldUpLaterRequests) {
  // Shared with the route, which outlives this test; opened on every way
  // out so that the fake never keeps a handler blocked.
  auto gate = std::make_shared<Gate>();
  // Its destructor opens the gate on every way out of the test, including a failed ASSERT that
  // returns early.
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  // The handler holds its own shared_ptr, so the gate lives as long as the route does, even after
  // the test ends.
  fake_->on("POST", "/v1/jobs/wait", [gate](const RecordedRequest&) {
    gate->wait();
    FakeReply reply;
    reply.body = R"({"done":true})";
    return reply;
  });

  // send returns the request id at once, without waiting for the answer.
  long long waitId = mcp_->send("tools/call", boost::json::object{{"name", "wait_jobs"},
                                                                  {"arguments", {{"job_ids", {"job_1"}}}}});
  // Waiting until the fake has the wait request makes sure the ping below is answered while the
  // wait is truly held.
  ASSERT_TRUE(fake_->waitForRequests(1));
  auto pong = mcp_->request("ping");
  ASSERT_TRUE(pong.is_object() && pong.as_object().contains("result")) << pong;

  // Released only after the ping has been answered, so the order of the two answers is what the
  // test proves.
  gate->open();
  auto done = mcp_->awaitResponse(waitId);
  ASSERT_TRUE(done.is_object()) << done;
  // The tool text sits in the first content item of the result.
  EXPECT_EQ(done.at("result").at("content").at(0).at("text").as_string(), "{\n \"done\": true\n}");
}

// --- download_job_artifact ---

std::string listing(const std::string& entries) { return R"({"artifacts":[)" + entries + "]}"; }

TEST_F(JobToolsTest, DownloadRefusesBeforeFetching) {
  // requests counts the service calls expected: 0 when the arguments are refused outright, 1 when
  // the listing had to be read. name is checked before job_id. Names must match exactly, so
  // "out/A.txt" and "./out/a.txt" miss. A listing entry whose size is a text makes the listing
  // count as empty. 1048577 is 1 MiB plus one byte, and its message shows the escaped id but the
  // raw name.
  const struct {
    const char* what;
    const char* args;
    std::string listingReply;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {"no name, no job_id: name first", R"({})", "", "Missing parameter: name.", 0},
      {"name as number", R"({"job_id":"j","name":5})", "", "Missing parameter: name.", 0},
      {"no job_id", R"({"name":"a.txt"})", "", "missing parameter: job_id", 0},
      {"no such name", R"({"job_id":"j","name":"out/a.txt"})",
       listing(R"({"name":"out/A.txt","size":1,"sha256":"s"},{"name":"./out/a.txt","size":1,"sha256":"s"})"),
       "No result file named out/a.txt \u2013 see list_job_artifacts.", 1},
      {"listing without artifacts", R"({"job_id":"j","name":"a"})", R"({"skipped":[]})",
       "No result file named a \u2013 see list_job_artifacts.", 1},
      {"listing that does not fit counts as empty", R"({"job_id":"j","name":"a"})",
       listing(R"({"name":"a","size":"1","sha256":"s"})"), "No result file named a \u2013 see list_job_artifacts.", 1},
      {"one byte above 1 MiB", R"({"job_id":"j/1","name":"out/big file.bin"})",
       listing(R"({"name":"out/big file.bin","size":1048577,"sha256":"s"})"),
       "out/big file.bin is 1048577 bytes \u2013 too large for this tool; download it via GET "
       "/v1/jobs/j%2F1/artifacts/out/big file.bin with your API key.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    // Both ids used by the cases get the same listing reply.
    fake_->on("GET", "/v1/jobs/j/artifacts", 200, c.listingReply);
    fake_->on("GET", "/v1/jobs/j%2F1/artifacts", 200, c.listingReply);
    auto r = call("download_job_artifact", c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text);
    auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), c.requests);
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0].method, "GET");
      // The last ten characters of the path must be "/artifacts", showing that the one request
      // made was the listing.
      EXPECT_EQ(reqs[0].path.substr(reqs[0].path.size() - 10), "/artifacts");
    }
  }
}

TEST_F(JobToolsTest, DownloadShowsTextOrBase64UnderTheHeader) {
  // 1048576 is exactly 1 MiB, the largest file this tool fetches.
  const std::string mib(1048576, 'x');
  const struct {
    const char* what;
    std::string name;
    std::string entries;
    // Name pieces are escaped one by one while the slashes between them stay.
    std::string filePath;  // the path the file is fetched from
    std::string content;
    // Header "[name, N bytes, sha256 X]" then the content. N counts the bytes received, not the
    // listed size. A NUL byte or invalid UTF-8 switches to "base64:" on its own line. Text over
    // the cut keeps 30000 characters at each end and names the rest: 1048576 - 60000 = 988576.
    std::string text;
  } cases[] = {
      {"text file", "out/r.json", R"({"name":"out/r.json","size":7,"sha256":"ab12"})",
       "/v1/jobs/j/artifacts/out/r.json", "{\"a\":1}", "[out/r.json, 7 bytes, sha256 ab12]\n{\"a\":1}"},
      {"pieces escaped, slashes kept", "output/my file?.csv", R"({"name":"output/my file?.csv","size":3,"sha256":"s"})",
       "/v1/jobs/j/artifacts/output/my%20file%3F.csv", "a,b", "[output/my file?.csv, 3 bytes, sha256 s]\na,b"},
      {"empty pieces stay empty", "a//b", R"({"name":"a//b","size":1,"sha256":"s"})", "/v1/jobs/j/artifacts/a//b",
       "z", "[a//b, 1 bytes, sha256 s]\nz"},
      {"first of two equal names", "f", R"({"name":"f","size":1,"sha256":"first"},{"name":"f","size":1,"sha256":"second"})",
       "/v1/jobs/j/artifacts/f", "1", "[f, 1 bytes, sha256 first]\n1"},
      {"empty file: header alone", "e", R"({"name":"e","size":0,"sha256":"e3b0"})", "/v1/jobs/j/artifacts/e", "",
       "[e, 0 bytes, sha256 e3b0]\n"},
      {"received count, not listed size", "g", R"({"name":"g","size":99,"sha256":"s"})", "/v1/jobs/j/artifacts/g",
       "four", "[g, 4 bytes, sha256 s]\nfour"},
      {"NUL byte makes it binary", "n", R"({"name":"n","size":3,"sha256":"s"})", "/v1/jobs/j/artifacts/n",
       std::string("a\0b", 3), "[n, 3 bytes, sha256 s]\nbase64:\nYQBi"},
      {"invalid UTF-8 makes it binary", "u", R"({"name":"u","size":2,"sha256":"s"})", "/v1/jobs/j/artifacts/u",
       "\xff\xfe", "[u, 2 bytes, sha256 s]\nbase64:\n//4="},
      {"UTF-8 text stays text", "t", R"({"name":"t","size":6,"sha256":"s"})", "/v1/jobs/j/artifacts/t",
       "\u00e9t\u00e9\n", "[t, 6 bytes, sha256 s]\n\u00e9t\u00e9\n"},
      {"exactly 1 MiB is downloaded, text cut", "m", R"({"name":"m","size":1048576,"sha256":"s"})",
       "/v1/jobs/j/artifacts/m", mib,
       "[m, 1048576 bytes, sha256 s]\n" + std::string(30000, 'x') + "\n\u2026 [988576 characters truncated] \u2026\n" +
           std::string(30000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    fake_->on("GET", "/v1/jobs/j/artifacts", 200, listing(c.entries));
    fake_->on("GET", c.filePath, 200, c.content);
    // Built with serialize so names with '?' and spaces become valid JSON.
    auto r = call("download_job_artifact", boost::json::serialize(boost::json::object{{"job_id", "j"}, {"name", c.name}}));
    EXPECT_FALSE(r.isError) << r.text.substr(0, 200);
    EXPECT_EQ(r.text, c.text);
    auto reqs = fake_->requests();
    // The listing comes first, then the file.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, c.filePath);
  }
}

TEST_F(JobToolsTest, DownloadOfBinaryMiBIsWholeBase64) {
  // Binary data of exactly 1 MiB, so it still fits the size rule but is not text.
  std::string bytes(1048576, '\0');
  // Byte k is 7k mod 256, so the first six are 0, 7, 14, 21, 28, 35. Those encode as base64
  // "AAcOFRwj".
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7);
  fake_->on("GET", "/v1/jobs/j/artifacts", 200, listing(R"({"name":"b","size":1048576,"sha256":"s"})"));
  fake_->on("GET", "/v1/jobs/j/artifacts/b", 200, bytes);
  auto r = call("download_job_artifact", R"({"job_id":"j","name":"b"})");
  EXPECT_FALSE(r.isError);
  const std::string head = "[b, 1048576 bytes, sha256 s]\nbase64:\n";
  // Base64 of 1048576 bytes is ceil(1048576 / 3) * 4 = 349526 * 4 = 1398104 characters, with no
  // cut for binary content.
  ASSERT_EQ(r.text.size(), head.size() + 1398104);
  EXPECT_EQ(r.text.substr(0, head.size() + 8), head + "AAcOFRwj");
}

TEST_F(JobToolsTest, DownloadFailuresShowTheServicesMessage) {
  // A failing listing stops the download and shows the service's error member.
  fake_->on("GET", "/v1/jobs/j/artifacts", 404, R"({"error":"job not found"})");
  auto r = call("download_job_artifact", R"({"job_id":"j","name":"a"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: job not found");

  fake_->on("GET", "/v1/jobs/j/artifacts", 200, listing(R"({"name":"a","size":1,"sha256":"s"})"));
  // A non-JSON error body is used as the message after trimming the white space around it.
  fake_->on("GET", "/v1/jobs/j/artifacts/a", 410, "  expired\n");
  r = call("download_job_artifact", R"({"job_id":"j","name":"a"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: expired");
}

// --- cancel_job and retry_job ---

TEST_F(JobToolsTest, CancelSendsAnEmptyObjectAndReportsTheOutcome) {
  // cancel_requested true gives the stopping message. Anything else reports "Job is <status>.",
  // with an empty status when the reply lacks one or is empty.
  const TextCase cases[] = {
      {"requested", R"({"status":"running","cancel_requested":true})",
       "Cancellation requested \u2013 the sandbox is being stopped."},
      {"already ended", R"({"status":"succeeded","cancel_requested":false})", "Job is succeeded."},
      {"no flag", R"({"status":"failed"})", "Job is failed."},
      {"neither key", R"({})", "Job is ."},
      {"empty reply", "", "Job is ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    // The id "job 1" has its space escaped as %20.
    fake_->on("POST", "/v1/jobs/job%201/cancel", 200, c.reply);
    auto r = call("cancel_job", R"({"job_id":"job 1"})");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
    auto req = only();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/jobs/job%201/cancel");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    // Cancel always posts an empty JSON object.
    EXPECT_EQ(req.body, "{}");
  }
  fake_->on("POST", "/v1/jobs/j/cancel", 409, R"({"error":"job already finished"})");
  auto r = call("cancel_job", R"({"job_id":"j"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: job already finished");
}

TEST_F(JobToolsTest, RetrySendsEnvAndKeyAndNamesTheNewJob) {
  const BodyCase cases[] = {
      {"nothing given", R"({"job_id":"j"})", R"({"env":null,"idempotency_key":""})"},
      {"env in text form", R"({"job_id":"j","env":{"PORT":8080,"K":"v<"},"idempotency_key":"r1"})",
       R"({"env":{"K":"v\u003c","PORT":"8080"},"idempotency_key":"r1"})"},
      {"empty env stays an object", R"({"job_id":"j","env":{}})", R"({"env":{},"idempotency_key":""})"},
      {"wrong kinds count as absent", R"({"job_id":"j","env":"A=1","idempotency_key":7})",
       R"({"env":null,"idempotency_key":""})"},
  };
  fake_->on("POST", "/v1/jobs/j/retry", 200, R"({"id":"job_2","status":"queued"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    auto r = call("retry_job", c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "New job job_2 started with the same inputs \u2013 check back with get_job_summary.");
    auto req = only();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/jobs/j/retry");
    EXPECT_EQ(req.body, c.body);
  }
  // A reply without an id still succeeds, naming an empty job.
  fake_->on("POST", "/v1/jobs/j/retry", 200, R"({"status":"queued"})");
  auto r = call("retry_job", R"({"job_id":"j"})");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, "New job  started with the same inputs \u2013 check back with get_job_summary.");

  // A refusal of the retry is reported like any other service error.
  fake_->on("POST", "/v1/jobs/j/retry", 409, R"({"error":"job is still running"})");
  r = call("retry_job", R"({"job_id":"j"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: job is still running");
}

}  // namespace
}  // namespace zz::test
