// The batch and account tools through the real binary against the fake
// service: whole request bodies, whole result texts, and the argument
// errors that must send nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/shared_server.h"

namespace zz::test {
namespace {

// Every accepted run_batch answer ends with this fixed sentence. ReplyCase holds only the text
// before it.
constexpr const char* kAcceptedTail =
    ". It runs without this connection \u2013 wait with wait_jobs(batch_ids) or check back with "
    "get_batch_summary(batch_id).";

// The fixture provides fake_, which records requests and serves set replies, and call(tool,
// argsJson), which returns the tool's text and its error flag.
class BatchToolsTest : public SharedServerTest {};

// --- run_batch ---

struct ArgErrorCase {
  const char* args;
  const char* text;
};

// jobs must be a real JSON array with at least one element. A missing or null value, an empty
// array, an object and a string holding an array all give the same text. Each element must be an
// object, and the first bad index is reported, so [{...},"b",7] names 1. Empty objects count as
// valid jobs, and defaults do not rescue a bad element.
TEST_F(BatchToolsTest, RunBatchArgumentErrorsSendNothing) {
  const ArgErrorCase cases[] = {
      {R"({})", "Missing parameter: jobs (a non-empty array)."},
      {R"({"jobs":null})", "Missing parameter: jobs (a non-empty array)."},
      {R"({"jobs":[]})", "Missing parameter: jobs (a non-empty array)."},
      {R"({"jobs":{"command":"x"}})", "Missing parameter: jobs (a non-empty array)."},
      {R"({"jobs":"[{\"command\":\"x\"}]"})", "Missing parameter: jobs (a non-empty array)."},
      {R"({"jobs":[5]})", "jobs[0] must be an object"},
      {R"({"jobs":[{"command":"a"},"b",7]})", "jobs[1] must be an object"},
      {R"({"jobs":[{},{},null]})", "jobs[2] must be an object"},
      {R"({"jobs":[{},[{"command":"a"}]],"defaults":{"command":"x"}})", "jobs[1] must be an object"},
  };
  // A route is set so that a request would succeed, which makes the later empty-request check
  // prove that validation happens before anything is sent.
  fake_->on("POST", "/v1/batches", 200, R"({"batch":{"id":"bat_x"},"job_ids":["j"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The recorder is cleared for each case, so requests() holds only that case's traffic.
    fake_->clearRequests();
    auto r = call("run_batch", c.args);
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(fake_->requests().empty());
  }
}

struct BodyCase {
  const char* what;
  const char* args;
  const char* body;
};

TEST_F(BatchToolsTest, RunBatchSendsTheBodyMembersUnderTheirConditions) {
  // Bodies are compared byte for byte. Top-level keys come out alphabetical, while members inside
  // defaults and jobs keep the builder's own order. name and idempotency_key are always sent, as
  // "" when missing. An object for defaults always gains command "". max_concurrency is sent only
  // above zero: "4" is read as 4 and 2.9 is cut to 2. Texts of another JSON type, and empty texts,
  // are left out.
  const BodyCase cases[] = {
      {"only jobs: name and key as empty texts", R"({"jobs":[{"command":"echo hi"}]})",
       R"({"idempotency_key":"","jobs":[{"command":"echo hi"}],"name":""})"},
      {"a job without a command is accepted", R"({"jobs":[{}]})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"keys the builder does not read are dropped",
       R"({"jobs":[{"command":"x","priority":"high","bogus":{"a":1}}],"extra":true})",
       R"({"idempotency_key":"","jobs":[{"command":"x"}],"name":""})"},
      {"every member, keys sorted as in every generic object",
       R"({"jobs":[{"command":"a"}],"max_total_cost_eur":"1.50","max_total_cost":"2.00",
           "webhook_url":"https://hook.example/b","max_concurrency":4,"idempotency_key":"k1",
           "name":"nightly","defaults":{"template":"py","timeout_s":600,"artifacts":["out/"],"x":1}})",
       R"({"defaults":{"template":"py","command":"","timeout_s":600,"artifacts":["out/"]},)"
       R"("idempotency_key":"k1","jobs":[{"command":"a"}],"max_concurrency":4,)"
       R"("max_total_cost":"2.00","max_total_cost_eur":"1.50","name":"nightly",)"
       R"("webhook_url":"https://hook.example/b"})"},
      {"max_concurrency 0 is left out", R"({"jobs":[{}],"max_concurrency":0})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"max_concurrency below 0 is left out", R"({"jobs":[{}],"max_concurrency":-3})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"max_concurrency as a text", R"({"jobs":[{}],"max_concurrency":"4"})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"max_concurrency":4,"name":""})"},
      {"max_concurrency with a fraction", R"({"jobs":[{}],"max_concurrency":2.9})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"max_concurrency":2,"name":""})"},
      {"texts of another kind count as absent",
       R"({"jobs":[{}],"name":5,"idempotency_key":true,"webhook_url":["u"],"max_total_cost":2,"max_total_cost_eur":null})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"empty texts are left out", R"({"jobs":[{}],"webhook_url":"","max_total_cost":""})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"defaults given as a text are ignored", R"({"jobs":[{}],"defaults":"template=py"})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"defaults given as a list are ignored", R"({"jobs":[{}],"defaults":[{"template":"py"}]})",
       R"({"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"empty defaults still send a request object", R"({"jobs":[{}],"defaults":{}})",
       R"({"defaults":{"command":""},"idempotency_key":"","jobs":[{"command":""}],"name":""})"},
      {"jobs that depend on other jobs of the batch",
       R"({"jobs":[{"command":"a"},{"command":"b","depends_on":[0,"1",2.7],)"
       R"("inputs":[{"name":"output/x.csv","from_index":0,"extra":"kept"},"skipped"]}]})",
       R"({"idempotency_key":"","jobs":[{"command":"a"},{"command":"b",)"
       R"("inputs":[{"extra":"kept","from_index":0,"name":"output/x.csv"}],"depends_on":[0,2]}],"name":""})"},
      {"each job is built by the job request builder",
       R"({"jobs":[{"command":"c","env":{"PORT":8080},"internet":false,"allow":["a.example"],)"
       R"("max_attempts":3,"runtime":"WASI","dependency_cache":false}]})",
       R"({"idempotency_key":"","jobs":[{"command":"c","env":{"PORT":"8080"},)"
       R"("network":{"mode":"none"},"retry":{"max_attempts":3},"dependency_cache":false,"runtime":"wasi"}],)"
       R"("name":""})"},
      {"texts are escaped as the writer escapes them",
       R"({"jobs":[{"command":"a && b > c"}],"name":"<night>"})",
       R"({"idempotency_key":"","jobs":[{"command":"a \u0026\u0026 b \u003e c"}],"name":"\u003cnight\u003e"})"},
  };
  // One fixed reply is used for all rows, so every case is accepted and only the outgoing body
  // matters.
  fake_->on("POST", "/v1/batches", 200, R"({"batch":{"id":"bat_1"},"job_ids":["j1"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clearRequests();
    auto r = call("run_batch", c.args);
    EXPECT_FALSE(r.isError) << r.text;
    auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/batches");
    // Headers are looked up by their lower-case name.
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

struct ReplyCase {
  const char* what;
  const char* reply;
  std::string text;  // the text up to the fixed tail
};

// The count comes from the reply's job_ids, not from the jobs sent. A max_cost that is empty or
// not a text shows as n/a. Otherwise the cost and the currency are joined by a space and the whole
// is trimmed, so " " with "USD\n" shows only USD. A reply that is not an object, or an empty
// reply, is still a success, with an empty id (hence the double space) and 0 jobs.
TEST_F(BatchToolsTest, RunBatchAnswersWithTheReplysIdCountAndCost) {
  const ReplyCase cases[] = {
      {"cost and currency", R"({"batch":{"id":"bat_1","max_cost":"1.20","currency":"EUR"},"job_ids":["a","b","c"]})",
       "Batch bat_1 accepted with 3 jobs (worst-case cost 1.20 EUR)"},
      {"no cost and no currency", R"({"batch":{"id":"bat_2"},"job_ids":["a"]})",
       "Batch bat_2 accepted with 1 jobs (worst-case cost n/a)"},
      {"a currency without a cost", R"({"batch":{"id":"b","max_cost":"","currency":"EUR"},"job_ids":[]})",
       "Batch b accepted with 0 jobs (worst-case cost n/a EUR)"},
      {"a cost without a currency", R"({"batch":{"id":"b","max_cost":"2.00"},"job_ids":["a","b"]})",
       "Batch b accepted with 2 jobs (worst-case cost 2.00)"},
      {"white space around the cost text is removed",
       R"({"batch":{"id":"b","max_cost":" ","currency":"USD\n"},"job_ids":["a"]})",
       "Batch b accepted with 1 jobs (worst-case cost USD)"},
      {"a cost that is a number cannot be read",
       R"({"batch":{"id":"b","max_cost":1.2,"currency":"EUR"},"job_ids":["a"]})",
       "Batch b accepted with 1 jobs (worst-case cost n/a EUR)"},
      {"member names match without regard to case",
       R"({"Batch":{"ID":"bat_C","Max_Cost":"0.50","CURRENCY":"CHF"},"JOB_IDS":["a"]})",
       "Batch bat_C accepted with 1 jobs (worst-case cost 0.50 CHF)"},
      {"no job_ids", R"({"batch":{"id":"b"}})", "Batch b accepted with 0 jobs (worst-case cost n/a)"},
      {"a reply that is not an object", R"(["bat_1"])", "Batch  accepted with 0 jobs (worst-case cost n/a)"},
      {"an empty reply", "", "Batch  accepted with 0 jobs (worst-case cost n/a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->on("POST", "/v1/batches", 200, c.reply);
    // One job sent; the count in the text is the reply's.
    auto r = call("run_batch", R"({"jobs":[{"command":"x"}]})");
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text + kAcceptedTail);
  }
}

// When the status is not a success, the text is the reply's error member after "Error: ", and the
// result is marked as an error.
TEST_F(BatchToolsTest, RunBatchShowsTheServicesMessageOnFailure) {
  fake_->on("POST", "/v1/batches", 402, R"({"error":"batch worst case 12.00 EUR exceeds max_total_cost 2.00"})");
  auto r = call("run_batch", R"({"jobs":[{"command":"x"}],"max_total_cost":"2.00"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "Error: batch worst case 12.00 EUR exceeds max_total_cost 2.00");
}

// --- get_batch_summary and cancel_batch ---

struct PathCase {
  const char* tool;
  const char* args;
  const char* method;
  const char* target;
  const char* body;
};

// batch_id is percent-encoded as a single path segment. /, space, ?, ;, , and # are escaped, while
// unreserved characters and $&+:=@ stay as they are. Non-ASCII characters become their UTF-8
// bytes. Because the slashes are escaped, ".." stays inside the segment. report appends /report
// only when it is the JSON value true, and "true" and 1 are ignored.
TEST_F(BatchToolsTest, BatchToolsAskTheirPathWithTheIdAsOneSegment) {
  const PathCase cases[] = {
      {"get_batch_summary", R"({"batch_id":"bat_1"})", "GET", "/v1/batches/bat_1", ""},
      {"get_batch_summary", R"({"batch_id":"bat_1","report":true})", "GET", "/v1/batches/bat_1/report", ""},
      {"get_batch_summary", R"({"batch_id":"bat_1","report":false})", "GET", "/v1/batches/bat_1", ""},
      {"get_batch_summary", R"({"batch_id":"bat_1","report":"true"})", "GET", "/v1/batches/bat_1", ""},
      {"get_batch_summary", R"({"batch_id":"bat_1","report":1})", "GET", "/v1/batches/bat_1", ""},
      {"get_batch_summary", R"({"batch_id":"a/b c?d;e,f","report":true})", "GET",
       "/v1/batches/a%2Fb%20c%3Fd%3Be%2Cf/report", ""},
      {"get_batch_summary", R"({"batch_id":"-_.~$&+:=@Zz9"})", "GET", "/v1/batches/-_.~$&+:=@Zz9", ""},
      {"get_batch_summary", R"({"batch_id":"bát#1"})", "GET", "/v1/batches/b%C3%A1t%231", ""},
      {"cancel_batch", R"({"batch_id":"bat_1"})", "POST", "/v1/batches/bat_1/cancel", "{}"},
      {"cancel_batch", R"({"batch_id":"x/../y"})", "POST", "/v1/batches/x%2F..%2Fy/cancel", "{}"},
  };
  // A single prefix handler answers {} for any id, so the test checks only the target that was
  // sent.
  auto emptyObject = [](const RecordedRequest&) {
    FakeReply reply;
    reply.body = "{}";
    return reply;
  };
  fake_->onPrefix("GET", "/v1/batches/", emptyObject);
  fake_->onPrefix("POST", "/v1/batches/", emptyObject);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    fake_->clearRequests();
    auto r = call(c.tool, c.args);
    EXPECT_FALSE(r.isError) << r.text;
    auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    // cancel_batch POSTs the body "{}", and it must be sent with the JSON content type.
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    }
  }
}

// batch_id must be a non-empty text. Numbers, null and arrays are refused like a missing id, and
// no request is sent. The message is lower-case, unlike the message from run_batch.
TEST_F(BatchToolsTest, BatchToolsWithoutAnIdSendNothing) {
  const char* const argsList[] = {R"({})", R"({"batch_id":""})", R"({"batch_id":42})",
                                  R"({"batch_id":null})", R"({"batch_id":["bat_1"]})"};
  for (const char* tool : {"get_batch_summary", "cancel_batch"}) {
    for (const char* args : argsList) {
      SCOPED_TRACE(std::string(tool) + " " + args);
      fake_->clearRequests();
      auto r = call(tool, args);
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(r.text, "missing parameter: batch_id");
      EXPECT_TRUE(fake_->requests().empty());
    }
  }
}

// --- replies shown as JSON: the batch tools and the account queries ---

struct ShownCase {
  const char* tool;
  const char* args;
  const char* method;
  const char* path;
};

// One table shared by the three tests below. It pairs each tool with the route its reply is served
// from.
const ShownCase kShownTools[] = {
    {"get_batch_summary", R"({"batch_id":"bat_9"})", "GET", "/v1/batches/bat_9"},
    {"cancel_batch", R"({"batch_id":"bat_9"})", "POST", "/v1/batches/bat_9/cancel"},
    {"get_budget", R"({})", "GET", "/v1/budget"},
    {"get_compute_classes", R"({})", "GET", "/v1/compute/preferences"},
};

// The reply is re-indented one space per level with each member on its own line. Members keep the
// reply's order, not sorted order, and an empty object stays {}.
TEST_F(BatchToolsTest, RepliesAreShownIndented) {
  const char* reply = R"({"state":"running","counts":{"done":2,"failed":0},"cost":"1.20","ids":["a"],"e":{}})";
  const std::string shown =
      "{\n \"state\": \"running\",\n \"counts\": {\n  \"done\": 2,\n  \"failed\": 0\n },\n"
      " \"cost\": \"1.20\",\n \"ids\": [\n  \"a\"\n ],\n \"e\": {}\n}";
  for (const auto& c : kShownTools) {
    SCOPED_TRACE(c.tool);
    fake_->on(c.method, c.path, 200, reply);
    auto r = call(c.tool, c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, shown);
  }
}

// An empty body gives an empty text, not an error and not a parse failure.
TEST_F(BatchToolsTest, AnEmptyReplyIsAnEmptyText) {
  for (const auto& c : kShownTools) {
    SCOPED_TRACE(c.tool);
    fake_->on(c.method, c.path, 200, "");
    auto r = call(c.tool, c.args);
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "");
  }
}

// A 404 with an error member gives "Error: " followed by the service's message, the same rule as
// for run_batch.
TEST_F(BatchToolsTest, ServiceErrorsShowTheServicesMessage) {
  for (const auto& c : kShownTools) {
    SCOPED_TRACE(c.tool);
    fake_->on(c.method, c.path, 404, R"({"error":"no such thing"})");
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Error: no such thing");
  }
}

// Only the two account tools are run. Extra arguments do not change their method, path or empty
// body.
TEST_F(BatchToolsTest, AccountQueriesIgnoreTheirArguments) {
  const char* const argsList[] = {R"({})", R"({"period":"day","batch_id":"bat_1","report":true})"};
  for (const auto& c : kShownTools) {
    if (std::string(c.tool) != "get_budget" && std::string(c.tool) != "get_compute_classes") continue;
    fake_->on(c.method, c.path, 200, R"({"ok":true})");
    for (const char* args : argsList) {
      SCOPED_TRACE(std::string(c.tool) + " " + args);
      fake_->clearRequests();
      auto r = call(c.tool, args);
      EXPECT_EQ(r.text, "{\n \"ok\": true\n}");
      auto reqs = fake_->requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].target, c.path);
      EXPECT_EQ(reqs[0].body, "");
    }
  }
}

}  // namespace
}  // namespace zz::test
