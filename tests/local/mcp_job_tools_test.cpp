// The fifteen job, batch and account tools through the real binary against
// the real local service: a job from submission to its result file, a
// batch with a dependency, cancel and retry, and the account views.
#include <gtest/gtest.h>

#include <regex>

#include "local/mcp_on_local.h"

namespace zz::test {
namespace {

// Fixture for the job tools, with helpers that read a tool's text as JSON, pull the job ID out of
// a run_job reply, and block until jobs or batches finish.
class McpJobsOnLocal : public McpOnLocalTest {
 protected:
  // A tool that shows the service's JSON: the JSON it shows.
  bj::value okJson(const std::string& tool, bj::object args = {}) {
    // ok() has already failed the test if the tool reported an error, so the text parsed here is
    // the tool's normal reply.
    std::string text = ok(tool, std::move(args));
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    // On a parse error the test fails but still returns the null value, so the following at()
    // calls throw rather than compare garbage.
    EXPECT_FALSE(ec) << tool << ": " << text;
    return v;
  }
  std::string runJob(bj::object args) {
    std::string text = ok("run_job", std::move(args));
    std::smatch m;
    // regex_search with ^ only anchors the start, so any tail after "accepted" (state, cost,
    // hints) is ignored.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("^Job (job_[0-9a-f]+) accepted"))) << text;
    // An empty ID comes back when the reply did not match, after the test has already failed.
    return m.size() > 1 ? m[1].str() : "";
  }
  void waitFor(const std::vector<std::string>& jobs, const std::vector<std::string>& batches = {}) {
    // until=all waits for every listed job and batch, for at most 60 seconds.
    bj::object args{{"until", "all"}, {"timeout_s", 60}};
    // job_ids and batch_ids are sent only when non-empty, so waitFor({}, {batch}) asks about the
    // batch alone.
    if (!jobs.empty()) args["job_ids"] = bj::array(jobs.begin(), jobs.end());
    if (!batches.empty()) args["batch_ids"] = bj::array(batches.begin(), batches.end());
    auto v = okJson("wait_jobs", args);
    // done is true only if everything finished inside the timeout; a slow job fails the test here.
    EXPECT_EQ(v.at("done"), true) << v;
  }
};

TEST_F(McpJobsOnLocal, AJobFromSubmissionToItsResultFile) {
  // The command writes one line to stdout and one to stderr, and leaves a file under output/ for
  // save_artifacts to keep.
  std::string text = ok("run_job", {{"command", "echo one; echo two >&2; mkdir -p output; printf 'a,b\\n' > "
                                                "output/r.csv; sleep 0.2"},
                                    {"save_artifacts", true},
                                    {"timeout_s", 60}});
  std::smatch m;
  // regex_match must cover the whole reply, and it accepts either queued or running because the
  // reply can arrive before or after the job starts.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("Job (job_[0-9a-f]+) accepted \\((queued|running)\\)\\. Worst-case cost 0\\.000834 EUR\\. It runs "
                 "without this connection \u2013 wait with wait_jobs\\(job_ids\\) or check back with "
                 "get_job_summary\\(job_id\\)\\.")))
      << text;
  std::string id = m[1];
  waitFor({id});

  auto status = okJson("get_job_status", {{"job_id", id}});
  EXPECT_EQ(status.at("status"), "succeeded");
  // The status echoes the inputs as submitted, so timeout_s reads 60.
  EXPECT_EQ(status.at("inputs").at("timeout_s"), 60);
  auto summary = okJson("get_job_summary", {{"job_id", id}});
  EXPECT_EQ(summary.at("exit_code"), 0);
  // Only the file under output/ is listed as an artifact.
  EXPECT_EQ(summary.at("artifacts"), (bj::array{"output/r.csv"}));

  // stdout and stderr end up in one log, "one\n" plus "two\n", which is 2 lines and 8 bytes; the
  // default view adds a header pointing to mode=raw.
  EXPECT_EQ(ok("get_job_logs", {{"job_id", id}}),
            "[job succeeded, exit 0, summary of 2 lines / 8 bytes \u2013 mode=raw for the full log]\none\ntwo\n");
  // Offset 4 skips "one\n", leaving bytes 4 to 8, that is "two\n", and the header says the end was
  // reached.
  EXPECT_EQ(ok("get_job_logs", {{"job_id", id}, {"offset", 4}}), "[job succeeded, bytes 4\u20138 of 8, end of log]\ntwo\n");

  auto files = okJson("list_job_artifacts", {{"job_id", id}});
  EXPECT_EQ(files.at("artifacts").at(0).at("name"), "output/r.csv");
  // The download header gives the size and sha256 of the content, which is the 4 bytes "a,b\n".
  EXPECT_EQ(ok("download_job_artifact", {{"job_id", id}, {"name", "output/r.csv"}}),
            "[output/r.csv, 4 bytes, sha256 5be08c9684a1d25efcee09318204824278b08bbfb4aef973ffefd0b9d7478313]\na,b\n");

  auto receipt = okJson("get_job_result", {{"job_id", id}});
  // The result receipt carries the same artifact list as list_job_artifacts.
  EXPECT_EQ(receipt.at("artifacts"), files.at("artifacts"));
  EXPECT_EQ(receipt.at("log").at("size"), 8);

  // With no timeout_s the worst case uses a 3600 s limit in class balanced: 3600 s at 0.05 EUR/h
  // is 0.05 EUR, above max_cost 0.01. The job is refused as an error instead of being accepted.
  auto refused = call("run_job", {{"command", "true"}, {"max_cost", "0.01"}});
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text,
            "Error: refused: the worst case of this job costs 0.05 EUR (time limit 3600 s in class balanced at 0.05 "
            "EUR/h), more than max_cost 0.01 EUR. Lower timeout_s or raise max_cost.");
}

TEST_F(McpJobsOnLocal, CancelThenRetry) {
  std::string id = runJob({{"command", "sleep 30"}});
  // Cancelling only after the job runs tests the path that stops a live sandbox.
  ASSERT_TRUE(eventually([&] { return okJson("get_job_status", {{"job_id", id}}).at("status") == "running"; }));
  EXPECT_EQ(ok("cancel_job", {{"job_id", id}}), "Cancellation requested \u2013 the sandbox is being stopped.");
  waitFor({id});
  // A second cancel on a finished job only reports its state and is not an error.
  EXPECT_EQ(ok("cancel_job", {{"job_id", id}}), "Job is cancelled.");

  std::string text = ok("retry_job", {{"job_id", id}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("New job (job_[0-9a-f]+) started with the same inputs \u2013 check back "
                                          "with get_job_summary\\.")))
      << text;
  std::string retry = m[1];
  // retry_of links the new job to the cancelled one it copied.
  EXPECT_EQ(okJson("get_job_status", {{"job_id", retry}}).at("retry_of"), bj::value(id));
  // The retry runs sleep 30 too, so it is cancelled and awaited before the test ends.
  ok("cancel_job", {{"job_id", retry}});
  waitFor({retry});
}

TEST_F(McpJobsOnLocal, ABatchWithADependency) {
  // Job 1 takes job 0's output/n.txt as an input and reads it under input/. Job 2 depends on
  // nothing. The defaults apply to all three jobs.
  std::string text = ok("run_batch", {{"name", "three"},
                                      {"defaults", {{"timeout_s", 60}, {"save_artifacts", true}}},
                                      {"jobs", bj::array{bj::object{{"command", "mkdir -p output; echo 7 > output/n.txt"}},
                                                         bj::object{{"command", "cat input/n.txt"},
                                                                    {"inputs", bj::array{bj::object{
                                                                                   {"from_index", 0},
                                                                                   {"name", "output/n.txt"}}}}},
                                                         bj::object{{"command", "echo free"}}}}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("Batch (bat_[0-9a-f]+) accepted with 3 jobs \\(worst-case cost 0\\.002502 "
                                          "EUR\\)\\. It runs without this connection \u2013 wait with "
                                          "wait_jobs\\(batch_ids\\) or check back with "
                                          "get_batch_summary\\(batch_id\\)\\.")))
      << text;
  std::string batch = m[1];
  waitFor({}, {batch});
  auto summary = okJson("get_batch_summary", {{"batch_id", batch}});
  EXPECT_EQ(summary.at("counts").at("succeeded"), 3);
  // Without report the summary has counts only, with no per-job rows.
  EXPECT_FALSE(summary.as_object().contains("jobs"));
  auto report = okJson("get_batch_summary", {{"batch_id", batch}, {"report", true}});
  auto rows = report.at("jobs").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Row 1 is the dependent job, and its raw log "7\n" (2 bytes) shows that job 0's file reached
  // it.
  EXPECT_EQ(ok("get_job_logs", {{"job_id", rows[1].at("job_id")}, {"mode", "raw"}}),
            "[job succeeded, bytes 0\u20132 of 2, end of log]\n7\n");

  auto cancelled = okJson("cancel_batch", {{"batch_id", batch}});
  // Cancelling a batch whose jobs have all finished cancels nothing and leaves the counts as they
  // were.
  EXPECT_EQ(cancelled.at("cancelled"), 0);
  EXPECT_EQ(cancelled.at("counts").at("succeeded"), 3);
}

TEST_F(McpJobsOnLocal, AccountViews) {
  auto budget = okJson("get_budget");
  EXPECT_EQ(budget.at("monthly_limit"), "50.00");
  EXPECT_EQ(budget.at("currency"), "EUR");
  auto classes = okJson("get_compute_classes");
  EXPECT_EQ(classes.at("default_class"), "balanced");
  // The class list has four entries, and balanced is the default.
  EXPECT_EQ(classes.at("classes").as_array().size(), 4u);
}

}  // namespace
}  // namespace zz::test
