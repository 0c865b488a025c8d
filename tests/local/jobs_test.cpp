// The job, batch and account endpoints of the local service over HTTP:
// a job's life and its views, the service's own rules (idempotency, price
// refusal, dependency skip, input checksums, cancel) and records that
// survive a restart.
#include <gtest/gtest.h>

#include "local/local_service.h"

namespace zz::test {
namespace {

// Fixture over the suite's one shared service: each helper sends JSON with the suite's client,
// which carries the API key, and reads the reply with asJson, so jobs made by earlier tests stay
// in the service's records.
class Jobs : public LocalServiceSuite {
 protected:
  // A reply that is not JSON comes back with a null body and its raw text kept, so the checks in
  // the tests can print it.
  JsonReply post(const std::string& path, const bj::object& body) {
    return asJson(svc_->client()->Post(path, bj::serialize(body), "application/json"));
  }
  JsonReply get(const std::string& path) { return asJson(svc_->client()->Get(path)); }

  // Submits a job that must be accepted; its ID.
  std::string submit(bj::object body) {
    // A refused job only adds a failure here and returns the empty string that str gives for a
    // missing id, so later calls fail on their own rather than stopping the test.
    auto r = post("/v1/jobs", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return str(r.body, "id");
  }
  // Waits for every job named; the wait reply.
  JsonReply waitAll(const std::vector<std::string>& jobs, const std::vector<std::string>& batches = {}) {
    // The lists are copied into JSON arrays once, so every repeated wait sends the same IDs.
    bj::array j(jobs.begin(), jobs.end()), b(batches.begin(), batches.end());
    // One wait is held for at most a minute; a sanitized build on a loaded
    // machine can take longer to run a chain of sandboxes.
    auto wait = [&] {
      return post("/v1/jobs/wait", {{"job_ids", j}, {"batch_ids", b}, {"until", "all"}, {"timeout_s", 60}});
    };
    auto r = wait();
    // Up to four more waits, five in all, so a chain may take about five minutes; a non-200 reply
    // ends the loop at once so that the checks below report it.
    for (int again = 0; again < 4 && r.status == 200 && r.body.at("done") == false; ++again) r = wait();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.at("done"), true) << r.raw;
    return r;
  }
  // Only the record body is returned; the status code is not checked.
  bj::value job(const std::string& id) { return get("/v1/jobs/" + id).body; }
};

TEST_F(Jobs, AJobRunsAndEveryViewShowsIt) {
  std::string id = submit({{"command", "echo start; echo $TOKEN; mkdir -p output sub; printf 'a,b\\n' > output/r.csv; "
                                       "echo x > sub/keep.txt; echo y > sub/other.log; sleep 0.2; echo end"},
                           {"env", {{"TOKEN", "s3cret-value"}}},
                           {"artifacts", bj::array{"output/", "sub/*.txt"}},
                           {"timeout_s", 30}});
  // rfind at position 0 tests that the ID starts with job_.
  ASSERT_EQ(id.rfind("job_", 0), 0u) << id;
  waitAll({id});

  auto rec = job(id);
  EXPECT_EQ(str(rec, "status"), "succeeded");
  EXPECT_EQ(rec.at("exit_code"), 0);
  // The record names the environment but never its values.
  EXPECT_EQ(rec.at("inputs").at("env_keys"), (bj::array{"TOKEN"}));
  // The whole serialized record is searched, so the value must be absent from every field, not
  // only from inputs.
  EXPECT_EQ(bj::serialize(rec).find("s3cret-value"), std::string::npos);

  // The log holds both streams with the value masked.
  auto raw = get("/v1/jobs/" + id + "/logs?offset=0&limit=16000");
  EXPECT_EQ(str(raw.body, "data"), "start\n***\nend\n");
  EXPECT_EQ(raw.body.at("complete"), true);
  EXPECT_EQ(raw.body.at("next_offset"), 14);

  auto files = get("/v1/jobs/" + id + "/artifacts");
  // The list is sorted by name and holds only matched files; r.csv is 4 bytes (a, comma, b,
  // newline) and keep.txt 2 (x, newline).
  EXPECT_EQ(files.body.at("artifacts"),
            (bj::array{bj::object{{"name", "output/r.csv"},
                                  {"sha256", "5be08c9684a1d25efcee09318204824278b08bbfb4aef973ffefd0b9d7478313"},
                                  {"size", 4}},
                       bj::object{{"name", "sub/keep.txt"},
                                  {"sha256", "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac"},
                                  {"size", 2}}}));
  // The raw client is used because this body is the file itself, not JSON; the artifact name keeps
  // its slash in the path.
  auto bytes = svc_->client()->Get("/v1/jobs/" + id + "/artifacts/output/r.csv");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "a,b\n");
  // A name that was not saved gives 404.
  EXPECT_EQ(get("/v1/jobs/" + id + "/artifacts/output/none.csv").status, 404);

  auto receipt = get("/v1/jobs/" + id + "/receipt").body;
  EXPECT_EQ(receipt.at("exit_code"), 0);
  // The receipt repeats the artifact list exactly as the artifacts view gave it.
  EXPECT_EQ(receipt.at("artifacts"), files.body.at("artifacts"));
  // SHA-256 of "start\n***\nend\n".
  EXPECT_EQ(receipt.at("log").at("size"), 14);
  EXPECT_EQ(str(receipt.at("log"), "sha256"), "2a9bd38abc06950ad1e5480a8e310143ce4af9790337a0654d03057e7c49b9f0");
  // Only that memory was measured is checked, not an amount.
  EXPECT_GT(receipt.at("peak_memory_kb").as_int64(), 0);

  auto summary = get("/v1/jobs/" + id + "/summary").body;
  EXPECT_EQ(str(summary, "status"), "succeeded");
  // The summary names the artifacts without digests, in the same order.
  EXPECT_EQ(summary.at("artifacts"), (bj::array{"output/r.csv", "sub/keep.txt"}));
  // The log is short enough that its tail is the whole masked log.
  EXPECT_EQ(str(summary, "log_tail"), "start\n***\nend\n");
}

TEST_F(Jobs, RawLogWindowsKeepWholeCharacters) {
  // "a", "é" (2 bytes), "€" (3 bytes), "b", newline: 8 bytes.
  std::string id = submit({{"command", "printf 'a\\303\\251\\342\\202\\254b\\n'"}});
  waitAll({id});
  // offset and next are the window the service actually returns after moving to whole characters;
  // size is the full log, 8 bytes in every case.
  struct Case {
    const char* query;
    const char* data;
    std::int64_t offset, next;
    bool complete;
  };
  // The bytes are a at 0, é at 1 to 2, € at 3 to 5, b at 6 and the newline at 7. Offset 2 falls
  // inside é, so the window starts at 3; offset -2 counts from the end, 8 - 2 = 6; -100 clamps to
  // 0 and limit 4 would end inside €, so only a and é are sent and next is 3; offset 50 clamps to
  // 8 with empty data.
  const Case cases[] = {
      {"offset=0&limit=16000", "a\u00e9\u20acb\n", 0, 8, true},
      {"offset=0&limit=2", "a", 0, 1, false},           // é would be cut
      {"offset=2&limit=100", "\u20acb\n", 3, 8, true},  // inside é: from the next character
      {"offset=-2&limit=100", "b\n", 6, 8, true},
      {"offset=-100&limit=4", "a\u00e9", 0, 3, false},
      {"offset=50&limit=10", "", 8, 8, true},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/jobs/" + id + "/logs?" + c.query).body;
    EXPECT_EQ(r.at("data"), c.data) << c.query;
    EXPECT_EQ(r.at("offset"), c.offset) << c.query;
    EXPECT_EQ(r.at("next_offset"), c.next) << c.query;
    EXPECT_EQ(r.at("complete"), c.complete) << c.query;
    EXPECT_EQ(r.at("size"), 8) << c.query;
  }
}

TEST_F(Jobs, OutcomesAndTheirReasons) {
  struct Case {
    const char* name;
    bj::object body;
    const char* status;
    const char* error;
  };
  // Success cases expect an empty error, which str also gives when the field is absent. The
  // missing-file command itself exits 0, yet the job fails because required_artifacts names b.txt.
  // In the network case /proc/net/dev has two header lines, tail -n +3 skips them, and the command
  // passes only if lo is the one interface name left.
  std::vector<Case> cases = {
      {"non-zero exit", {{"command", "exit 3"}}, "failed", "the command exited with code 3"},
      {"time limit", {{"command", "sleep 30"}, {"timeout_s", 1}}, "timed_out",
       "the command was stopped at its time limit of 1 s"},
      {"required file missing",
       {{"command", "mkdir -p output; echo 1 > output/a.txt"},
        {"save_artifacts", true},
        {"required_artifacts", bj::array{"output/a.txt", "output/b.txt"}}},
       "failed", "required result file missing: output/b.txt"},
      {"required file present",
       {{"command", "mkdir -p output; echo 1 > output/a.txt"}, {"required_artifacts", bj::array{"output/a.txt"}}},
       "succeeded", ""},
      {"no network: loopback only",
       {{"command", "test \"$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ')\" = lo"},
        {"network", {{"mode", "none"}}}},
       "succeeded", ""},
  };
  // Each job is waited for before the next one is submitted, so the cases run one at a time.
  for (auto& c : cases) {
    std::string id = submit(c.body);
    waitAll({id});
    auto rec = job(id);
    EXPECT_EQ(str(rec, "status"), c.status) << c.name << ": " << rec;
    EXPECT_EQ(str(rec, "error"), c.error) << c.name;
  }
}

TEST_F(Jobs, RefusalsSayWhy) {
  struct Case {
    const char* name;
    bj::object body;
    const char* error;
  };
  // timeout_s 86401 is one past the stated maximum. The price case uses the default limit: 3600 s
  // at 0.05 EUR/h is 0.05 EUR, above max_cost 0.01.
  std::vector<Case> cases = {
      {"no command", {{"timeout_s", 5}}, "command is required: give the shell command the job should run"},
      {"time limit too long", {{"command", "true"}, {"timeout_s", 86401}},
       "timeout_s must be between 1 and 86400 seconds (default 3600)"},
      {"worst case above max_cost", {{"command", "true"}, {"max_cost", "0.01"}},
       "refused: the worst case of this job costs 0.05 EUR (time limit 3600 s in class balanced at 0.05 EUR/h), "
       "more than max_cost 0.01 EUR. Lower timeout_s or raise max_cost."},
      {"wasi", {{"runtime", "wasi"}, {"wasm", {{"module_b64", "AGFzbQ=="}}}},
       "runtime wasi is not available: this service has no WebAssembly runtime configured. Run the work as a shell "
       "command instead (runtime firecracker, the default)."},
      {"unknown class", {{"command", "true"}, {"compute_class", "gpu"}},
       "unknown compute_class gpu: choose one of economy, balanced, performance, memory"},
      {"allowlist", {{"command", "true"}, {"network", {{"mode", "allowlist"}, {"allow", bj::array{"pypi.org"}}}}},
       "network allowlists cannot be enforced by this service: set internet to false for no network, or leave allow "
       "empty for full access"},
  };
  for (auto& c : cases) {
    auto r = post("/v1/jobs", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(str(r.body, "error"), c.error) << c.name;
  }
  // Within the limit it is accepted, and the worst case is stated.
  auto r = post("/v1/jobs", {{"command", "true"}, {"timeout_s", 60}, {"max_cost", "0.01"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body.at("max_cost"), (bj::object{{"amount", "0.000834"}, {"currency", "EUR"}}));
  // The accepted job is waited for so that it is not still running into later tests on the shared
  // service.
  waitAll({str(r.body, "id")});
}

TEST_F(Jobs, TheSameIdempotencyKeyGivesTheSameJob) {
  bj::object body{{"command", "echo once"}, {"idempotency_key", "idem-1"}};
  std::string first = submit(body);
  // A repeat with the same key answers 200, not 201, and names the first job.
  auto again = post("/v1/jobs", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(str(again.body, "id"), first);
  // Only the key differs, and a different key gives a new job for the same command.
  EXPECT_NE(submit({{"command", "echo once"}, {"idempotency_key", "idem-2"}}), first);
}

TEST_F(Jobs, CancelAndRetry) {
  std::string id = submit({{"command", "echo $K; sleep 30"}, {"env", {{"K", "first-secret"}}}});
  // The job must be running, not queued, when the cancel is sent, so its status is polled first.
  ASSERT_TRUE(eventually([&] { return str(job(id), "status") == "running"; }));
  auto c = post("/v1/jobs/" + id + "/cancel", {});
  EXPECT_EQ(c.body.at("cancel_requested"), true);
  waitAll({id});
  EXPECT_EQ(str(job(id), "status"), "cancelled");
  // A cancel on a job that has already ended requests nothing: the reply is exactly false, the ID
  // and the final status.
  auto again = post("/v1/jobs/" + id + "/cancel", {});
  EXPECT_EQ(again.body, (bj::object{{"cancel_requested", false}, {"id", id}, {"status", "cancelled"}}));

  // The retry replaces env with a new value and sends an empty idempotency_key; the reply names
  // the original in retry_of and keeps its command.
  auto r = post("/v1/jobs/" + id + "/retry", {{"env", {{"K", "second-secret"}}}, {"idempotency_key", ""}});
  EXPECT_EQ(r.status, 201) << r.raw;
  std::string retry = str(r.body, "id");
  EXPECT_NE(retry, id);
  EXPECT_EQ(str(r.body, "retry_of"), id);
  EXPECT_EQ(r.body.at("inputs").at("command"), "echo $K; sleep 30");
  // The retry's log is polled until the masked *** appears, so the echoed value of the replaced K
  // is masked as well.
  ASSERT_TRUE(eventually([&] { return get("/v1/jobs/" + retry + "/logs?offset=0").raw.find("***") != std::string::npos; }));
  // The retry sleeps 30 s, so it is cancelled and waited for instead of being left running.
  post("/v1/jobs/" + retry + "/cancel", {});
  waitAll({retry});
}

TEST_F(Jobs, WaitAnyReturnsAtTheFirstAndTimesOut) {
  std::string quick = submit({{"command", "true"}});
  std::string slow = submit({{"command", "sleep 30"}});
  // until is sent as null, not all, and the wait must report done once the quick job ends, while
  // slow is still sleeping.
  auto r = post("/v1/jobs/wait", {{"job_ids", bj::array{quick, slow}}, {"until", nullptr}, {"timeout_s", 60}});
  EXPECT_EQ(r.body.at("done"), true) << r.raw;
  // With a 1 s timeout on a 30 s sleep, the wait returns not done and still lists the job as
  // running.
  auto none = post("/v1/jobs/wait", {{"job_ids", bj::array{slow}}, {"until", "all"}, {"timeout_s", 1}});
  EXPECT_EQ(none.body.at("done"), false);
  EXPECT_EQ(none.body.at("jobs").at(0).at("status"), "running");
  // One unknown ID makes the whole wait 404.
  EXPECT_EQ(post("/v1/jobs/wait", {{"job_ids", bj::array{"job_nope"}}}).status, 404);
  post("/v1/jobs/" + slow + "/cancel", {});
  waitAll({slow});
}

TEST_F(Jobs, ABatchOrdersItsJobsAndSkipsAfterAFailure) {
  // Job 1 gets job 0's output/a.txt as input/in.txt through from_index. Job 3 depends on job 2,
  // which exits 1, so job 3 is skipped.
  auto r = post("/v1/batches",
                {{"name", "chain"},
                 {"defaults", {{"save_artifacts", true}, {"timeout_s", 60}}},
                 {"max_concurrency", 2},
                 {"jobs", bj::array{bj::object{{"command", "mkdir -p output; echo data > output/a.txt"}},
                                    bj::object{{"command", "cat input/in.txt"},
                                               {"inputs", bj::array{bj::object{{"from_index", 0},
                                                                               {"name", "output/a.txt"},
                                                                               {"as", "in.txt"}}}}},
                                    bj::object{{"command", "exit 1"}},
                                    bj::object{{"command", "echo never"}, {"depends_on", bj::array{2}}}}}});
  ASSERT_EQ(r.status, 201) << r.raw;
  std::string batch = str(r.body.at("batch"), "id");
  EXPECT_EQ(batch.rfind("bat_", 0), 0u);
  // The batch worst case sums its four jobs at 60 s each: 4 × 0.000834 = 0.003336.
  EXPECT_EQ(r.body.at("batch").at("max_cost"), "0.003336");
  auto ids = r.body.at("job_ids").as_array();
  ASSERT_EQ(ids.size(), 4u);
  // Only the batch ID is given, and the wait still covers its jobs.
  waitAll({}, {batch});

  // cat prints the file job 0 wrote, which shows that the input arrived.
  EXPECT_EQ(get("/v1/jobs/" + std::string(ids[1].as_string()) + "/logs?offset=0").body.at("data"), "data\n");
  auto rec = job(std::string(ids[1].as_string()));
  EXPECT_EQ(rec.at("inputs").at("inputs").at(0).at("sha256"),
            "6667b2d1aab6a00caa5aee5af8ad9f1465e567abf1c209d15727d57b3e8f6e5f");
  auto skipped = job(std::string(ids[3].as_string()));
  EXPECT_EQ(str(skipped, "status"), "cancelled");
  // The skip reason names the failed dependency by both its ID and its index.
  EXPECT_EQ(str(skipped, "error"), "skipped: job " + std::string(ids[2].as_string()) +
                                       " (index 2), which this job depends on, ended failed");

  auto summary = get("/v1/batches/" + batch).body;
  // counts lists every status, zeros included: jobs 0 and 1 succeeded, 2 failed and 3 was
  // cancelled by the skip.
  EXPECT_EQ(summary.at("counts"), (bj::object{{"cancelled", 1}, {"failed", 1}, {"queued", 0}, {"running", 0},
                                              {"succeeded", 2}, {"timed_out", 0}}));
  EXPECT_EQ(summary.at("status"), "finished");
  // The skipped job counts among the first failures with the failed one, giving two.
  EXPECT_EQ(summary.at("first_failures").as_array().size(), 2u);
  auto report = get("/v1/batches/" + batch + "/report").body;
  EXPECT_EQ(report.at("jobs").at(0).at("artifacts"), (bj::array{"output/a.txt"}));

  // The same key gives the same batch back.
  auto keyed = [&] {
    return post("/v1/batches", {{"idempotency_key", "b-1"}, {"jobs", bj::array{bj::object{{"command", "true"}}}}});
  };
  std::string first = str(keyed().body.at("batch"), "id");
  // Posting the same key a second time gives back the first batch's ID.
  EXPECT_EQ(str(keyed().body.at("batch"), "id"), first);
}

TEST_F(Jobs, BatchRefusals) {
  struct Case {
    const char* name;
    bj::object body;
    const char* error;
  };
  bj::array one{bj::object{{"command", "true"}}};
  // A dependency index error names the allowed range, 0 to 0 in a one-job batch. A two-job cycle
  // is reported from jobs[0]. One default job costs 3600 s at 0.05 EUR/h, which is 0.05 EUR. A
  // job's own refusal comes back prefixed with its index.
  std::vector<Case> cases = {
      {"no jobs", {{"jobs", bj::array{}}}, "jobs must be a non-empty list of job objects"},
      {"self dependency", {{"jobs", bj::array{bj::object{{"command", "true"}, {"depends_on", bj::array{0}}}}}},
       "jobs[0]: depends_on 0 does not name another job of this batch (0 to 0)"},
      {"cycle",
       {{"jobs", bj::array{bj::object{{"command", "true"}, {"depends_on", bj::array{1}}},
                           bj::object{{"command", "true"}, {"depends_on", bj::array{0}}}}}},
       "jobs[0] depends on itself through depends_on or inputs.from_index"},
      {"total cost", {{"jobs", one}, {"max_total_cost", "0.01"}},
       "refused: the worst case of this batch costs 0.05 EUR (every job at its time limit), more than "
       "max_total_cost 0.01 EUR. Lower the jobs' timeout_s or raise max_total_cost."},
      {"job refused", {{"jobs", bj::array{bj::object{{"command", ""}}}}},
       "jobs[0]: command is required: give the shell command the job should run"},
  };
  for (auto& c : cases) {
    auto r = post("/v1/batches", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(str(r.body, "error"), c.error) << c.name;
  }
}

TEST_F(Jobs, AccountViews) {
  auto budget = get("/v1/budget").body;
  EXPECT_EQ(str(budget, "currency"), "EUR");
  // The limits are compared as strings, so their two-decimal formatting is part of the check.
  EXPECT_EQ(str(budget, "monthly_limit"), "50.00");
  EXPECT_EQ(str(budget, "daily_limit"), "5.00");
  // Only that reserved is present is checked, not its amount.
  EXPECT_TRUE(budget.as_object().contains("reserved"));
  auto prefs = get("/v1/compute/preferences").body;
  EXPECT_EQ(str(prefs, "default_class"), "balanced");
  EXPECT_EQ(prefs.at("classes").as_array().size(), 4u);
  EXPECT_EQ(prefs.at("classes").at(0),
            (bj::object{{"available", true}, {"name", "economy"}, {"price_per_hour", "0.025"}, {"relative_price", 0.5}}));
}

TEST(JobsRestart, RecordsSurviveAndRunningJobsFail) {
  // This test uses its own service rather than the suite's, so the restart touches only its data.
  LocalService svc;
  auto c = svc.client();
  auto done = asJson(c->Post("/v1/jobs", R"({"command":"mkdir -p output; echo kept > output/k.txt","save_artifacts":true})",
                             "application/json"));
  std::string kept = str(done.body, "id");
  // The reply of this wait is not checked; the status is read again after the restart.
  asJson(c->Post("/v1/jobs/wait", "{\"job_ids\":[\"" + kept + "\"],\"until\":\"all\",\"timeout_s\":60}",
                 "application/json"));
  auto run = asJson(c->Post("/v1/jobs", R"({"command":"sleep 60"})", "application/json"));
  std::string lost = str(run.body, "id");
  // The second job must be running before the stop, so the restart finds it mid-run.
  ASSERT_TRUE(eventually([&] { return str(asJson(c->Get("/v1/jobs/" + lost)).body, "status") == "running"; }));
  // A hard stop, as a crash would be.
  svc.restart();
  // restart listens on a new port that the kernel picks, so a new client is made; the old one
  // still points at the stopped service.
  auto c2 = svc.client();
  auto k = asJson(c2->Get("/v1/jobs/" + kept)).body;
  EXPECT_EQ(str(k, "status"), "succeeded");
  // The saved file is read back from the same data directory after the restart.
  auto file = c2->Get("/v1/jobs/" + kept + "/artifacts/output/k.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "kept\n");
  auto l = asJson(c2->Get("/v1/jobs/" + lost)).body;
  EXPECT_EQ(str(l, "status"), "failed");
  EXPECT_EQ(str(l, "error"), "the service restarted while the job was running");
}

}  // namespace
}  // namespace zz::test
