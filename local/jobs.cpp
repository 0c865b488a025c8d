// Jobs, batches and the account: records, scheduling, workers and the
// REST endpoints that show them.
#include "jobs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "clock.h"
#include "failure.h"
#include "fd.h"
#include "files.h"
#include "fill.h"
#include "json/json.h"
#include "logdigest.h"
#include "money.h"
#include "process.h"
#include "reply.h"
#include "request_body.h"
#include "sha256.h"
#include "util/random.h"

namespace zz::local {

namespace fs = std::filesystem;

namespace {

// Error texts for refused requests. Each %s slot is matched by one entry in the list passed to
// fill() where the text is used. For example, kTooExpensive has eight slots and its call gives
// eight values: worst cost, currency, time limit, class, price, currency, limit, currency.
constexpr const char* kNotObject = "the request body must be a JSON object";
constexpr const char* kNoCommand = "command is required: give the shell command the job should run";
constexpr const char* kBadTimeout = "timeout_s must be between 1 and 86400 seconds (default 3600)";
constexpr const char* kNoWasi =
    "runtime wasi is not available: this service has no WebAssembly runtime configured. Run the work as a shell "
    "command instead (runtime firecracker, the default).";
constexpr const char* kBadRuntime = "unknown runtime %s: use firecracker (the default)";
constexpr const char* kNoAllowlist =
    "network allowlists cannot be enforced by this service: set internet to false for no network, or leave allow "
    "empty for full access";
constexpr const char* kBadClass = "unknown compute_class %s: choose one of %s";
constexpr const char* kClassUnavailable = "compute_class %s is not available to this account";
constexpr const char* kUnknownTemplate = "unknown template %s: choose one of %s";
constexpr const char* kBadMoney = "%s must be a decimal amount such as \"0.10\", not %s";
constexpr const char* kNotEur = "max_cost_eur is only for accounts billed in EUR; this account is billed in %s, use max_cost";
constexpr const char* kTooExpensive =
    "refused: the worst case of this job costs %s %s (time limit %s s in class %s at %s %s/h), more than max_cost "
    "%s %s. Lower timeout_s or raise max_cost.";
constexpr const char* kBatchTooExpensive =
    "refused: the worst case of this batch costs %s %s (every job at its time limit), more than max_total_cost %s "
    "%s. Lower the jobs' timeout_s or raise max_total_cost.";
constexpr const char* kJobNotFound = "job %s not found";
constexpr const char* kBatchNotFound = "batch %s not found";
constexpr const char* kNoReceipt = "job %s is %s; its receipt is written when it ends (wait with wait_jobs)";
constexpr const char* kNoSuchFile = "job %s has no result file named %s";
constexpr const char* kRetryRunning = "job %s is still %s; cancel it or wait for it before retrying";
constexpr const char* kBadUntil = "until must be any or all";
constexpr const char* kNothingToWait = "give job_ids or batch_ids to wait for";
constexpr const char* kNoJobs = "jobs must be a non-empty list of job objects";
constexpr const char* kTooManyJobs = "a batch holds at most 1000 jobs";
constexpr const char* kJobNotObject = "jobs[%s] must be an object";
constexpr const char* kBadIndex = "jobs[%s]: %s %s does not name another job of this batch (0 to %s)";
constexpr const char* kCycle = "jobs[%s] depends on itself through depends_on or inputs.from_index";
constexpr const char* kInputFields = "inputs[%s] needs name and either job_id or from_index";
constexpr const char* kBadConcurrency = "max_concurrency must be between 1 and 1000 (default 10)";

// Texts stored in a job's error field when it ends. They are not returned as request errors, so
// clients read them from the record, the summary or the receipt.
constexpr const char* kRestarted = "the service restarted while the job was %s";
constexpr const char* kSkipped = "skipped: job %s (index %s), which this job depends on, ended %s";
constexpr const char* kMissingRequired = "required result file missing: %s";
constexpr const char* kInputMissing = "input %s: job %s has no result file named %s (it must have succeeded)";
constexpr const char* kInputMismatch = "input %s: the SHA-256 of %s does not match the one recorded by job %s";
constexpr const char* kExitNonZero = "the command exited with code %s";
constexpr const char* kTimedOut = "the command was stopped at its time limit of %s s";
constexpr const char* kCancelledErr = "cancelled on request";

// When timeout_s is absent or 0, finishDecode uses the default. The maximum bounds both the job's
// own time limit and the lifetime of the sandbox that attempt() creates for it.
constexpr std::int64_t kDefaultTimeoutS = 3600;
constexpr std::int64_t kMaxTimeoutS = 86400;
// The most seconds that POST /v1/jobs/wait blocks; a larger timeout_s in the request is clamped
// down to it.
constexpr std::int64_t kMaxWaitS = 60;
constexpr std::int64_t kDefaultConcurrency = 10;
constexpr std::size_t kMaxBatchJobs = 1000;
// The number of jobs running at once across the whole service, counting lone jobs and batch jobs
// together. Once it is reached, schedule() stops its scan, so no later job starts either.
constexpr std::size_t kMaxRunning = 16;
// The upper clamp for retry.max_attempts. Extra attempts are made only after platform failures,
// never after the command itself fails or times out.
constexpr std::int64_t kMaxAttempts = 10;
// The summary endpoint's log tail is cut by line count first and then to this many trailing bytes.
constexpr std::size_t kSummaryLogLines = 10;
constexpr std::size_t kSummaryLogChars = 2000;
// Default and maximum byte counts for raw log reads. A limit outside 1..kMaxLimit falls back to
// the default rather than being clamped.
constexpr std::int64_t kDefaultLimit = 16000;
constexpr std::int64_t kMaxLimit = 60000;
constexpr std::size_t kDefaultMaxChars = 6000;
// Bounds for the max_chars budget of the digested log modes (summary, errors, tail). Out-of-range
// values are clamped into the range.
constexpr std::size_t kMinMaxChars = 500;
constexpr std::size_t kMaxMaxChars = 100000;
// The number of non-succeeded ended jobs, taken in batch index order, that a batch summary lists
// under first_failures.
constexpr std::size_t kFirstFailures = 5;
constexpr const char* kDefaultCwd = "/home/user";

// The four terminal states. load() treats any other stored state as interrupted by a restart and
// turns the job into a failure.
bool finished(const std::string& s) { return s == "succeeded" || s == "failed" || s == "cancelled" || s == "timed_out"; }

// Gives an empty string for a missing field, for a non-string value and for an empty string alike,
// so callers cannot tell the three apart.
std::string str(const json::Value* v) {
  return v && v->is_string() ? std::string(v->as_string().data(), v->as_string().size()) : std::string();
}
std::int64_t num(const json::Value* v, std::int64_t def = 0) {
  if (!v) return def;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return def;
}
// Returns a pointer into o, which stays valid only while o lives and is not modified; it is null
// when the key is absent.
const json::Value* at(const json::Object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() ? nullptr : &it->value();
}
// Non-string elements are dropped without error, and a missing value or a non-array gives an empty
// list.
std::vector<std::string> strs(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& e : v->as_array()) {
      if (e.is_string()) out.push_back(std::string(e.as_string().c_str()));
    }
  }
  return out;
}
// Builds a JSON array of strings, keeping the order of v.
json::Array arr(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// A file taken from another job's results and copied into this job's sandbox at <cwd>/input/<as>.
// Batch jobs may name their source by fromIndex; batch creation turns that index into jobId before
// the job can run.
struct Input {
  std::string jobId;
  std::int64_t fromIndex = -1;
  std::string name;
  std::string as;
  std::string sha256;  // of the copy given to the job
};

// One collected result file. The name is the path relative to the job's working directory, and it
// is also the file's path under the job's files directory.
struct ResultFile {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
};

// One job's request and progress. Request threads and the job's worker thread share these fields,
// and most reads and writes happen under State::mu.
struct Job {
  // inputs
  std::string id, batchId, templ, command, cwd, networkMode, computeClass, placement, optimizeFor, idemKey, retryOf;
  // The job's position in its batch, or -1 for a lone job or a retry.
  std::int64_t index = -1;
  std::int64_t timeoutS = kDefaultTimeoutS;
  // Clamped to 1..kMaxAttempts in decodeJob; only platform failures use up the extra attempts.
  std::int64_t maxAttempts = 1;
  std::vector<std::string> artifacts, required, envKeys;
  bool saveArtifacts = false;
  std::vector<Input> inputs;
  std::vector<std::int64_t> dependsOn;  // batch indexes
  // The values are never written by save(); only envKeys reach disk. After a restart, or in a
  // retry, the values are gone unless the retry request supplies them again.
  std::map<std::string, std::string> env;  // only while queued or running
  // A value of -1 means the client set no limit. worstCost is the price of running for the full
  // timeoutS at pricePerHour, which is fixed when the job is decoded.
  Micros maxCost = -1;
  Micros worstCost = 0;
  Micros pricePerHour = 0;
  // progress
  std::string state = "queued";
  std::string error;
  std::optional<int> exitCode;
  SysTime createdAt, startedAt, finishedAt;
  // started is set when schedule() launches the job, and ended once it reaches a terminal state.
  // cancelRequested is saved, so it survives a restart.
  bool started = false, ended = false, cancelRequested = false;
  std::int64_t attempts = 0, durationMs = 0;
  Micros cost = 0;
  double cpuSeconds = 0;
  std::int64_t peakRssKb = 0;
  std::string isolation;
  std::vector<ResultFile> files;
  std::vector<std::pair<std::string, std::string>> skippedFiles;
  std::string logSha256;
  std::int64_t logSize = 0;
  // Created when the job starts. The read end becomes runProcess's cancel descriptor, and cancel
  // handlers and the destructor write one byte to the write end. work() closes both ends when the
  // job finishes.
  int cancelPipe[2] = {-1, -1};
};

// A group of jobs submitted together. maxConcurrency limits how many of them run at once, and
// jobIds is in index order, so jobIds[i] is the job at index i.
struct Batch {
  std::string id, name, idemKey;
  std::int64_t maxConcurrency = kDefaultConcurrency;
  // The sum of the jobs' worst-case costs, computed at creation. It is not a limit the client
  // gave.
  Micros maxCost = 0;
  Micros maxTotal = -1;
  SysTime createdAt;
  std::vector<std::string> jobIds;
};

// Turns a timestamp into RFC 3339 text when it has been set, and into JSON null otherwise.
json::Value timeOrNull(bool set, SysTime t) { return set ? json::Value(rfc3339(t, true)) : json::Value(nullptr); }

}  // namespace

// The shared state behind JobService. Every member is guarded by mu, and changed is notified
// whenever a job's state moves, which is what wait requests and the destructor block on.
struct JobService::State {
  const Config& config;
  SandboxRegistry& sandboxes;
  // Each job has the subdirectory <dir>/<id>, holding job.json, log and files/. Batches are single
  // <id>.json files in batchDir.
  std::string dir;  // <data>/jobs
  std::string batchDir;

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::vector<std::string> order;  // submission order, for scheduling
  std::map<std::string, std::shared_ptr<Batch>> batches;
  // These map idempotency keys to job and batch IDs, so a repeated submission with the same key
  // returns the earlier record instead of creating a new one.
  std::map<std::string, std::string> jobKeys, batchKeys;
  // running counts jobs in state running, while workers counts live worker threads. The destructor
  // waits for workers to reach 0.
  std::size_t running = 0;
  std::size_t workers = 0;
  // Once set, schedule() starts nothing, and finishing workers leave their records untouched.
  bool stopping = false;

  State(const Config& c, SandboxRegistry& s, std::string data)
      : config(c), sandboxes(s), dir(data + "/jobs"), batchDir(data + "/batches") {}

  // The directory that holds one job's job.json, log and files/.
  std::string jobDir(const Job& j) const { return dir + "/" + j.id; }

  // ---------- records ----------

  json::Object inputsJson(const Job& j) const {
    // Builds the job's normalized request. Empty networkMode is written as "full", inputs are
    // listed by job_id because indexes were already resolved, and env values are omitted: only
    // their names are written.
    json::Object o;
    o["command"] = j.command;
    o["template"] = j.templ;
    o["cwd"] = j.cwd;
    o["env_keys"] = arr(j.envKeys);
    o["timeout_s"] = j.timeoutS;
    o["artifacts"] = arr(j.artifacts);
    o["save_artifacts"] = j.saveArtifacts;
    o["required_artifacts"] = arr(j.required);
    o["network"] = j.networkMode.empty() ? "full" : j.networkMode;
    o["compute_class"] = j.computeClass;
    if (!j.placement.empty()) o["placement"] = j.placement;
    if (!j.optimizeFor.empty()) o["optimize_for"] = j.optimizeFor;
    o["max_attempts"] = j.maxAttempts;
    if (j.maxCost >= 0) o["max_cost"] = formatMoney(j.maxCost);
    json::Array in;
    for (const auto& i : j.inputs) {
      json::Object io;
      io["job_id"] = i.jobId;
      io["name"] = i.name;
      io["as"] = i.as;
      if (!i.sha256.empty()) io["sha256"] = i.sha256;
      in.push_back(std::move(io));
    }
    o["inputs"] = std::move(in);
    json::Array deps;
    for (auto d : j.dependsOn) deps.emplace_back(d);
    if (!deps.empty()) o["depends_on"] = std::move(deps);
    return o;
  }

  json::Array filesJson(const Job& j) const {
    json::Array a;
    for (const auto& f : j.files) {
      json::Object o;
      o["name"] = f.name;
      o["size"] = f.size;
      o["sha256"] = f.sha256;
      a.push_back(std::move(o));
    }
    return a;
  }

  // Returns 0 before the job starts and the stored duration after it ends. While it runs, it
  // returns the wall-clock milliseconds since startedAt.
  std::int64_t elapsedMs(const Job& j) const {
    if (!j.started) return 0;
    if (j.ended) return j.durationMs;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - j.startedAt)
        .count();
  }

  // The public record. For a running job, cost is estimated from the elapsed time at the job's
  // hourly price; it becomes the exact stored cost once the job ends.
  json::Object recordJson(const Job& j) const {
    json::Object o;
    o["id"] = j.id;
    o["status"] = j.state;
    if (!j.batchId.empty()) {
      o["batch_id"] = j.batchId;
      o["index"] = j.index;
    }
    if (!j.retryOf.empty()) o["retry_of"] = j.retryOf;
    o["inputs"] = inputsJson(j);
    o["created_at"] = rfc3339(j.createdAt, true);
    o["started_at"] = timeOrNull(j.started, j.startedAt);
    o["finished_at"] = timeOrNull(j.ended, j.finishedAt);
    o["duration_ms"] = elapsedMs(j);
    o["attempts"] = j.attempts;
    o["exit_code"] = j.exitCode ? json::Value(*j.exitCode) : json::Value(nullptr);
    o["error"] = j.error;
    o["cancel_requested"] = j.cancelRequested;
    o["artifacts"] = filesJson(j);
    o["cost"] = formatMoney(j.ended ? j.cost : costOfMs(j.pricePerHour, elapsedMs(j)));
    o["worst_case_cost"] = formatMoney(j.worstCost);
    o["currency"] = config.currency;
    return o;
  }

  // The reply of a submission: the record and the worst case as an amount.
  json::Object submitReply(const Job& j) const {
    // The record plus max_cost, which holds the worst case as an amount and currency pair, not the
    // client's limit.
    json::Object o = recordJson(j);
    o["max_cost"] = json::Object{{"amount", formatMoney(j.worstCost)}, {"currency", config.currency}};
    return o;
  }

  // Everything kept on disk: the record plus what the views need later.
  void save(const Job& j) const {
    // Writes recordJson plus the fields load() needs to rebuild the job: prices, times as unix
    // milliseconds, resource use and the log checksum. load() restores started from whether
    // started_at is non-null.
    json::Object o = recordJson(j);
    o["idempotency_key"] = j.idemKey;
    o["price_per_hour"] = formatMoney(j.pricePerHour);
    o["cpu_seconds"] = j.cpuSeconds;
    o["peak_rss_kb"] = j.peakRssKb;
    o["isolation"] = j.isolation;
    o["log_sha256"] = j.logSha256;
    o["log_size"] = j.logSize;
    o["worst_cost"] = formatMoney(j.worstCost);
    o["exact_cost"] = formatMoney(j.cost);
    o["started_ms"] = unixMs(j.startedAt);
    o["finished_ms"] = unixMs(j.finishedAt);
    o["created_ms"] = unixMs(j.createdAt);
    json::Array skipped;
    for (const auto& [n, why] : j.skippedFiles) skipped.push_back(json::Object{{"name", n}, {"reason", why}});
    o["skipped"] = std::move(skipped);
    writeAtomically(jobDir(j) + "/job.json", json::write(o));
  }

  // Writes the batch record. Job states are not stored here; they come from the jobs' own records.
  void saveBatch(const Batch& b) const {
    json::Object o;
    o["id"] = b.id;
    o["name"] = b.name;
    o["idempotency_key"] = b.idemKey;
    o["max_concurrency"] = b.maxConcurrency;
    o["max_cost"] = formatMoney(b.maxCost);
    o["created_ms"] = unixMs(b.createdAt);
    o["job_ids"] = arr(b.jobIds);
    writeAtomically(batchDir + "/" + b.id + ".json", json::write(o));
  }

  // Writes to path.tmp and renames it over path, so a reader or load() sees either the old file or
  // the whole new one. If writing the temporary file fails, the old file is kept, and rename
  // errors are ignored.
  static void writeAtomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) return;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
  }

  // A missing or unreadable file yields an empty string, not an error. The whole file is read into
  // memory.
  static std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // A missing or unparsable amount reads as 0.
  Micros money(const json::Value* v) const { return parseMoney(str(v)).value_or(0); }

  void load() {
    std::error_code ec;
    // Creating the directories first lets the iterators below find an empty tree on a first start;
    // errors go to ec instead of throwing.
    fs::create_directories(dir, ec);
    fs::create_directories(batchDir, ec);
    std::vector<std::shared_ptr<Job>> loaded;
    // Entries without a readable JSON object in job.json are skipped, so a half-made job directory
    // does not stop start-up.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto v = json::parse(readAll(e.path().string() + "/job.json"));
      if (!v.ok() || !v->is_object()) continue;
      const json::Object& o = v->as_object();
      auto j = std::make_shared<Job>();
      j->id = str(at(o, "id"));
      if (j->id.empty()) continue;
      j->state = str(at(o, "status"));
      j->batchId = str(at(o, "batch_id"));
      j->index = num(at(o, "index"), -1);
      j->retryOf = str(at(o, "retry_of"));
      j->idemKey = str(at(o, "idempotency_key"));
      if (const auto* in = at(o, "inputs"); in && in->is_object()) {
        const json::Object& io = in->as_object();
        j->command = str(at(io, "command"));
        j->templ = str(at(io, "template"));
        j->cwd = str(at(io, "cwd"));
        j->envKeys = strs(at(io, "env_keys"));
        j->timeoutS = num(at(io, "timeout_s"), kDefaultTimeoutS);
        j->artifacts = strs(at(io, "artifacts"));
        j->saveArtifacts = at(io, "save_artifacts") && at(io, "save_artifacts")->is_bool() &&
                           at(io, "save_artifacts")->as_bool();
        j->required = strs(at(io, "required_artifacts"));
        j->networkMode = str(at(io, "network"));
        // Stored "full" is mapped back to the empty mode, so a loaded job matches one decoded from
        // a request.
        if (j->networkMode == "full") j->networkMode.clear();
        j->computeClass = str(at(io, "compute_class"));
        j->placement = str(at(io, "placement"));
        j->optimizeFor = str(at(io, "optimize_for"));
        j->maxAttempts = num(at(io, "max_attempts"), 1);
        // The key is present only when a limit was set; without it maxCost keeps -1, meaning no
        // limit.
        if (at(io, "max_cost")) j->maxCost = money(at(io, "max_cost"));
        if (const auto* ins = at(io, "inputs"); ins && ins->is_array()) {
          for (const auto& x : ins->as_array()) {
            if (!x.is_object()) continue;
            Input i;
            i.jobId = str(at(x.as_object(), "job_id"));
            i.name = str(at(x.as_object(), "name"));
            i.as = str(at(x.as_object(), "as"));
            i.sha256 = str(at(x.as_object(), "sha256"));
            j->inputs.push_back(std::move(i));
          }
        }
        if (const auto* d = at(io, "depends_on"); d && d->is_array()) {
          for (const auto& x : d->as_array()) j->dependsOn.push_back(num(&x));
        }
      }
      j->attempts = num(at(o, "attempts"));
      j->durationMs = num(at(o, "duration_ms"));
      // A stored null, or no field at all, leaves exitCode empty, as it was for a job that never
      // reached its exit.
      if (const auto* ex = at(o, "exit_code"); ex && !ex->is_null()) j->exitCode = static_cast<int>(num(ex));
      j->error = str(at(o, "error"));
      j->cancelRequested = at(o, "cancel_requested") && at(o, "cancel_requested")->is_bool() &&
                           at(o, "cancel_requested")->as_bool();
      if (const auto* fa = at(o, "artifacts"); fa && fa->is_array()) {
        for (const auto& x : fa->as_array()) {
          if (!x.is_object()) continue;
          j->files.push_back({str(at(x.as_object(), "name")), num(at(x.as_object(), "size")),
                              str(at(x.as_object(), "sha256"))});
        }
      }
      if (const auto* sk = at(o, "skipped"); sk && sk->is_array()) {
        for (const auto& x : sk->as_array()) {
          if (x.is_object()) j->skippedFiles.emplace_back(str(at(x.as_object(), "name")), str(at(x.as_object(), "reason")));
        }
      }
      j->pricePerHour = money(at(o, "price_per_hour"));
      j->worstCost = money(at(o, "worst_cost"));
      j->cost = money(at(o, "exact_cost"));
      j->cpuSeconds = at(o, "cpu_seconds") ? json::toDouble(*at(o, "cpu_seconds")) : 0;
      j->peakRssKb = num(at(o, "peak_rss_kb"));
      j->isolation = str(at(o, "isolation"));
      j->logSha256 = str(at(o, "log_sha256"));
      j->logSize = num(at(o, "log_size"));
      j->createdAt = fromUnixMs(num(at(o, "created_ms")));
      j->startedAt = fromUnixMs(num(at(o, "started_ms")));
      j->finishedAt = fromUnixMs(num(at(o, "finished_ms")));
      // started comes from started_at rather than started_ms, because started_ms is written even
      // for jobs that never started.
      j->started = at(o, "started_at") && !at(o, "started_at")->is_null();
      j->ended = finished(j->state);
      // A queued or running job from the previous run cannot continue: it is ended as failed, and
      // kRestarted names the state it was in.
      if (!j->ended) {
        // Its process died with the previous run of the service.
        j->error = fill(kRestarted, {j->state});
        j->state = "failed";
        j->ended = true;
        j->finishedAt = std::chrono::system_clock::now();
        // Only a job that had started is charged, for the time from its start to now. A queued job
        // ends with zero duration and cost.
        if (j->started) {
          j->durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(j->finishedAt - j->startedAt).count();
          j->cost = costOfMs(j->pricePerHour, j->durationMs);
        }
        // The log is sealed before saving so the receipt carries the checksum of the log as it
        // stood at the end.
        sealLog(*j);
        save(*j);
      }
      loaded.push_back(j);
    }
    // Sorting by creation time rebuilds order in submission order, which schedule() relies on to
    // start jobs first come, first served.
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
    for (auto& j : loaded) {
      if (!j->idemKey.empty()) jobKeys[j->idemKey] = j->id;
      order.push_back(j->id);
      jobs[j->id] = j;
    }
    // Only .json files are read, so a leftover .tmp from an interrupted writeAtomically is
    // ignored.
    for (const auto& e : fs::directory_iterator(batchDir, ec)) {
      if (e.path().extension() != ".json") continue;
      auto v = json::parse(readAll(e.path().string()));
      if (!v.ok() || !v->is_object()) continue;
      const json::Object& o = v->as_object();
      auto b = std::make_shared<Batch>();
      b->id = str(at(o, "id"));
      b->name = str(at(o, "name"));
      b->idemKey = str(at(o, "idempotency_key"));
      b->maxConcurrency = num(at(o, "max_concurrency"), kDefaultConcurrency);
      b->maxCost = money(at(o, "max_cost"));
      b->createdAt = fromUnixMs(num(at(o, "created_ms")));
      b->jobIds = strs(at(o, "job_ids"));
      // The ID is checked only after all fields are read; a record without an ID is dropped
      // entirely.
      if (b->id.empty()) continue;
      if (!b->idemKey.empty()) batchKeys[b->idemKey] = b->id;
      batches[b->id] = b;
    }
  }

  void sealLog(Job& j) const {
    std::string log = readAll(jobDir(j) + "/log");
    // The size and SHA-256 of the whole log at the moment it is sealed, as reported by the
    // receipt.
    j.logSize = static_cast<std::int64_t>(log.size());
    j.logSha256 = sha256Hex(log);
  }

  // ---------- requests ----------

  // A job request decoded and checked; the job is not yet registered.
  Expected<std::shared_ptr<Job>> decodeJob(const json::Object& o) const {
    // Decodes and checks a job request. Nothing is registered or written, so a refused request
    // leaves no trace. Any failure is a 400.
    auto j = std::make_shared<Job>();
    j->command = str(at(o, "command"));
    j->templ = str(at(o, "template"));
    j->cwd = str(at(o, "cwd"));
    // 0 stands for absent here; finishDecode replaces it with the default.
    j->timeoutS = num(at(o, "timeout_s"), 0);
    j->artifacts = strs(at(o, "artifacts"));
    j->required = strs(at(o, "required_artifacts"));
    j->saveArtifacts = at(o, "save_artifacts") && at(o, "save_artifacts")->is_bool() && at(o, "save_artifacts")->as_bool();
    j->computeClass = str(at(o, "compute_class"));
    j->placement = str(at(o, "placement"));
    j->optimizeFor = str(at(o, "optimize_for"));
    j->idemKey = str(at(o, "idempotency_key"));
    std::string runtime = str(at(o, "runtime"));
    // The runtime is lowercased before comparing, so "WASI" is refused exactly like "wasi".
    for (auto& c : runtime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Either asking for wasi or sending a wasm object is refused.
    if (runtime == "wasi" || (at(o, "wasm") && at(o, "wasm")->is_object())) return failure(400, kNoWasi);
    if (!runtime.empty() && runtime != "firecracker") return failure(400, fill(kBadRuntime, {runtime}));
    if (const auto* env = at(o, "env"); env && env->is_object()) {
      for (const auto& kv : env->as_object()) {
        // Each name goes through checkEnvName first; the first bad name rejects the whole request.
        std::string k(kv.key());
        if (Status s = checkEnvName(k); !s.ok()) return s.error();
        // Non-string values are stored as their JSON text form rather than rejected.
        j->env[k] = kv.value().is_string() ? std::string(kv.value().as_string().c_str()) : json::textForm(kv.value());
        j->envKeys.push_back(k);
      }
    }
    if (const auto* n = at(o, "network"); n && n->is_object()) {
      std::string mode = str(at(n->as_object(), "mode"));
      // Any allowlist request is refused. Of the remaining modes only "none" changes anything;
      // every other mode, and no network object at all, means full network.
      if (mode == "allowlist" || !strs(at(n->as_object(), "allow")).empty()) return failure(400, kNoAllowlist);
      if (mode == "none") j->networkMode = "none";
    }
    if (const auto* r = at(o, "retry"); r && r->is_object()) j->maxAttempts = num(at(r->as_object(), "max_attempts"), 1);
    // A missing or invalid retry.max_attempts gives 1, and 25 becomes 10.
    j->maxAttempts = std::clamp<std::int64_t>(j->maxAttempts, 1, kMaxAttempts);
    if (const auto* in = at(o, "inputs"); in && in->is_array()) {
      for (const auto& x : in->as_array()) {
        if (!x.is_object()) continue;
        Input i;
        i.jobId = str(at(x.as_object(), "job_id"));
        // An input whose from_index is missing or not a number ends with fromIndex -1 and then
        // needs job_id.
        i.fromIndex = at(x.as_object(), "from_index") ? num(at(x.as_object(), "from_index"), -1) : -1;
        i.name = str(at(x.as_object(), "name"));
        i.as = str(at(x.as_object(), "as"));
        // The index in the message counts only object entries already accepted. For inputs
        // [{"name":"a","job_id":"x"},{"job_id":"y"}], the message names inputs[1].
        if (i.name.empty() || (i.jobId.empty() && i.fromIndex < 0)) {
          return failure(400, fill(kInputFields, {std::to_string(j->inputs.size())}));
        }
        // The default copy name is the last path component: name "out/data.csv" is copied as
        // input/data.csv.
        if (i.as.empty()) i.as = fs::path(i.name).filename().string();
        j->inputs.push_back(std::move(i));
      }
    }
    if (const auto* d = at(o, "depends_on"); d && d->is_array()) {
      for (const auto& x : d->as_array()) {
        // Non-numeric entries are dropped; range checks against the batch size happen in the batch
        // handler.
        if (json::isNumber(x)) j->dependsOn.push_back(num(&x));
      }
    }
    // The remaining checks, the defaults and the pricing are shared with retries and batch jobs
    // through finishDecode.
    return finishDecode(j, o);
  }

  Expected<std::shared_ptr<Job>> finishDecode(std::shared_ptr<Job> j, const json::Object& o) const {
    // Fills in defaults, checks template and class, and prices the worst case. It refuses the job
    // when that worst case exceeds the client's cost limit.
    if (j->command.empty()) return failure(400, kNoCommand);
    // Absent or 0 means the default of 3600; negative or larger than 86400 is refused.
    if (j->timeoutS == 0) j->timeoutS = kDefaultTimeoutS;
    if (j->timeoutS < 1 || j->timeoutS > kMaxTimeoutS) return failure(400, kBadTimeout);
    if (j->cwd.empty()) j->cwd = kDefaultCwd;
    // A relative working directory is taken under /home/user: "src" becomes "/home/user/src".
    if (j->cwd.front() != '/') j->cwd = std::string(kDefaultCwd) + "/" + j->cwd;
    // The default template is the first configured one, or "base" when none are configured. Either
    // way it must then be found by findTemplate.
    if (j->templ.empty()) j->templ = config.templates.empty() ? "base" : config.templates.front().name;
    if (!config.findTemplate(j->templ)) return failure(400, fill(kUnknownTemplate, {j->templ, config.templateNames()}));
    if (j->computeClass.empty()) j->computeClass = config.defaultClass;
    const ComputeClass* cls = config.findClass(j->computeClass);
    if (!cls) return failure(400, fill(kBadClass, {j->computeClass, config.classNames()}));
    if (!cls->available) return failure(400, fill(kClassUnavailable, {j->computeClass}));
    j->pricePerHour = cls->pricePerHour;
    // The cost of running until the time limit. It is reserved in the budget view while the job is
    // unfinished.
    j->worstCost = costOf(cls->pricePerHour, j->timeoutS);
    // Both keys may be given, and the smaller limit wins: max_cost "2.00" with max_cost_eur "1.50"
    // gives a limit of 1.50. The _eur form needs an account billed in EUR.
    for (const char* key : {"max_cost", "max_cost_eur"}) {
      std::string text = str(at(o, key));
      if (text.empty()) continue;
      if (std::string_view(key) == "max_cost_eur" && config.currency != "EUR") {
        return failure(400, fill(kNotEur, {config.currency}));
      }
      auto limit = parseMoney(text);
      if (!limit) return failure(400, fill(kBadMoney, {key, text}));
      if (j->maxCost < 0 || *limit < j->maxCost) j->maxCost = *limit;
    }
    // For example, at 1.20 per hour and timeout_s 3600, a max_cost of 1.00 is refused because the
    // worst case exceeds it.
    if (j->maxCost >= 0 && j->worstCost > j->maxCost) {
      return failure(400, fill(kTooExpensive, {formatMoney(j->worstCost), config.currency, std::to_string(j->timeoutS),
                                              j->computeClass, formatMoney(cls->pricePerHour), config.currency,
                                              formatMoney(j->maxCost), config.currency}));
    }
    return j;
  }

  void registerJob(const std::shared_ptr<Job>& j) {
    // Called with mu held, after decoding has succeeded. The job gets its ID and creation time
    // here, so a refused request never uses up either.
    j->id = "job_" + util::randomHex(8);
    j->createdAt = std::chrono::system_clock::now();
    std::error_code ec;
    fs::create_directories(jobDir(*j) + "/files", ec);
    // The empty log is created now so log and summary reads work while the job is still queued.
    // Append mode never truncates an existing file.
    std::ofstream(jobDir(*j) + "/log", std::ios::binary | std::ios::app);
    jobs[j->id] = j;
    order.push_back(j->id);
    if (!j->idemKey.empty()) jobKeys[j->idemKey] = j->id;
    save(*j);
  }

  // ---------- scheduling (under mu) ----------

  void schedule() {
    // Runs with mu held; every submission, cancel and finished job calls it. It walks queued jobs
    // in submission order and starts as many as the global and per-batch limits allow.
    if (stopping) return;
    // Per-batch counts of running jobs are rebuilt on every call, because jobs hold no count of
    // their own.
    std::map<std::string, std::size_t> batchRunning;
    for (const auto& id : order) {
      const auto& j = jobs[id];
      if (j->state == "running" && !j->batchId.empty()) ++batchRunning[j->batchId];
    }
    // A skipped job can in turn make others skippable, including ones already passed in this scan.
    // If job 0 needs job 1 and job 1 needs a failed job 2, the first pass skips 1 and the second
    // pass skips 0.
    bool again = true;
    while (again) {
      again = false;
      for (const auto& id : order) {
        auto j = jobs[id];
        if (j->state != "queued") continue;
        std::shared_ptr<Batch> b;
        if (!j->batchId.empty()) b = batches[j->batchId];
        // Dependencies inside the batch: wait for them, or skip when one
        // did not succeed.
        bool wait = false;
        std::string skip;
        if (b) {
          // A job waits both for its depends_on indexes and for the jobs its from_index inputs
          // read from.
          std::vector<std::int64_t> deps = j->dependsOn;
          for (const auto& in : j->inputs) {
            if (in.fromIndex >= 0) deps.push_back(in.fromIndex);
          }
          for (auto d : deps) {
            // Out-of-range indexes are ignored here; the batch handler already refuses them.
            if (d < 0 || d >= static_cast<std::int64_t>(b->jobIds.size())) continue;
            const auto& dep = jobs[b->jobIds[d]];
            if (!dep->ended) {
              wait = true;
            } else if (dep->state != "succeeded" && skip.empty()) {
              // Only the first dependency that ended without succeeding is named in the skip
              // reason, and the skipped job ends cancelled.
              skip = fill(kSkipped, {dep->id, std::to_string(d), dep->state});
            }
          }
        }
        if (!skip.empty()) {
          endWithoutRun(*j, "cancelled", skip);
          again = true;
          continue;
        }
        if (wait) continue;
        // At the global limit no other job can start either, so the scan ends. The notify at the
        // end is then not reached.
        if (running >= kMaxRunning) return;
        // A full batch blocks only its own jobs; queued jobs of other batches and lone jobs may
        // still start.
        if (b && batchRunning[b->id] >= static_cast<std::size_t>(b->maxConcurrency)) continue;
        j->state = "running";
        j->started = true;
        j->startedAt = std::chrono::system_clock::now();
        ++running;
        if (b) ++batchRunning[b->id];
        ++workers;
        // If pipe2 fails, both ends stay -1. Cancel handlers check for that before writing, and
        // runProcess gets -1 as its cancel descriptor.
        if (pipe2(j->cancelPipe, O_CLOEXEC) != 0) j->cancelPipe[0] = j->cancelPipe[1] = -1;
        // The job is saved as running before its thread exists, so a restart from here finds it
        // running and fails it.
        save(*j);
        // The thread is detached. The workers counter is what lets the destructor wait until this
        // thread has touched State for the last time.
        std::thread([this, j] { work(j); }).detach();
      }
    }
    changed.notify_all();
  }

  void endWithoutRun(Job& j, const std::string& state, const std::string& why) {
    // Ends a job that never ran: it is either cancelled while queued or skipped because of a
    // dependency. Duration and cost stay 0, and the caller holds mu.
    j.state = state;
    j.error = why;
    j.ended = true;
    j.finishedAt = std::chrono::system_clock::now();
    j.env.clear();
    sealLog(j);
    save(j);
    changed.notify_all();
  }

  // ---------- the worker ----------

  void appendLog(const Job& j, std::string_view data) const {
    // Opens the log in append mode for each write, without mu; only the job's own worker writes
    // while the job runs.
    std::ofstream f(jobDir(j) + "/log", std::ios::binary | std::ios::app);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  struct Attempt {
    // A platform failure means the service could not create a sandbox or start the command. Only
    // those are retried; any outcome of the command itself is final and goes in state.
    bool platformFailure = false;
    std::string error;
    std::string state;
    std::optional<int> exitCode;
    RunOutcome run;
  };

  // Runs on the job's own thread. It repeats attempts while they fail for platform reasons, then
  // records the outcome under mu and calls schedule() to fill the freed slot.
  void work(std::shared_ptr<Job> j) {
    Attempt a;
    std::vector<std::string> secrets;
    // Env values are collected so every log write can have them masked; they are ordered longest
    // first for maskSecrets.
    for (const auto& [k, v] : j->env) secrets.push_back(v);
    std::sort(secrets.begin(), secrets.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    // The attempt number is recorded before each try. A cancel that arrives between attempts stops
    // the retries before another sandbox is made.
    for (std::int64_t n = 1; n <= j->maxAttempts; ++n) {
      {
        std::lock_guard<std::mutex> lk(mu);
        j->attempts = n;
        // Breaking here leaves an empty Attempt; the cancelRequested check below then ends the job
        // as cancelled with no exit code.
        if (j->cancelRequested) break;
      }
      a = attempt(*j, secrets);
      if (!a.platformFailure) break;
      appendLog(*j, "[service] attempt " + std::to_string(n) + " failed: " + a.error + "\n");
    }
    std::lock_guard<std::mutex> lk(mu);
    // During shutdown the worker only releases its counts. The saved record still says running, so
    // the next load() fails the job with kRestarted.
    if (stopping) {
      // The service is going down: the record stays as it was, and the
      // next start marks the job failed with the reason.
      --running;
      --workers;
      changed.notify_all();
      return;
    }
    j->ended = true;
    j->finishedAt = std::chrono::system_clock::now();
    // The duration runs from scheduling to now, so it covers every attempt and the sandbox setup,
    // and the cost is charged on that time.
    j->durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(j->finishedAt - j->startedAt).count();
    j->cost = costOfMs(j->pricePerHour, j->durationMs);
    j->exitCode = a.exitCode;
    j->cpuSeconds = a.run.cpuSeconds;
    j->peakRssKb = a.run.peakRssKb;
    // A cancel request decides the final state even when the command then exited 0.
    if (j->cancelRequested) {
      j->state = "cancelled";
      j->error = kCancelledErr;
    } else if (a.platformFailure) {
      j->state = "failed";
      j->error = a.error;
    } else {
      j->state = a.state;
      j->error = a.error;
    }
    j->env.clear();
    // Both pipe ends are closed and reset here, under mu, so a later cancel request sees -1 and
    // writes nothing.
    for (int& fd : j->cancelPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    sealLog(*j);
    save(*j);
    --running;
    --workers;
    // Ending this job frees a slot and may unblock or skip its dependents, so queued jobs are
    // reconsidered at once.
    schedule();
    changed.notify_all();
  }

  Attempt attempt(Job& j, const std::vector<std::string>& secrets) {
    // Each attempt uses a fresh sandbox, which is destroyed on every path out. The steps are:
    // create the sandbox, copy and check inputs, run the command, stop leftovers, collect files,
    // classify the outcome.
    Attempt a;
    CreateRequest cr;
    cr.templ = j.templ;
    // The sandbox outlives the command's limit by 300 s, capped at 86400: 3600 gives 3900, while
    // 86400 stays 86400.
    cr.timeoutS = std::min(kMaxTimeoutS, j.timeoutS + 300);
    cr.networkMode = j.networkMode;
    cr.computeClass = j.computeClass;
    cr.placement = j.placement;
    cr.optimizeFor = j.optimizeFor;
    cr.metadata["job_id"] = j.id;
    auto sb = sandboxes.create(cr);
    if (!sb.ok()) {
      a.platformFailure = true;
      a.error = "could not start a sandbox: " + messageOf(sb.error());
      return a;
    }
    std::shared_ptr<Sandbox> box = *sb;
    {
      std::lock_guard<std::mutex> lk(mu);
      // The isolation is set under mu because record and receipt views read it concurrently.
      j.isolation = box->jail->isolation();
    }
    // Destroying the sandbox result is ignored; the outcome of the attempt does not depend on it.
    auto cleanup = [&] { (void)sandboxes.destroy(box->id); };

    // Inputs from earlier jobs, checked against the checksums they recorded.
    for (auto& in : j.inputs) {
      // The source job is looked up fresh. It must have succeeded and recorded a file of that
      // name, or the attempt fails with kInputMissing, which is not retried.
      std::shared_ptr<Job> src;
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = jobs.find(in.jobId);
        if (it != jobs.end()) src = it->second;
      }
      const ResultFile* rf = nullptr;
      if (src && src->state == "succeeded") {
        for (const auto& f : src->files) {
          if (f.name == in.name) rf = &f;
        }
      }
      if (!rf) {
        a.state = "failed";
        a.error = fill(kInputMissing, {in.as, in.jobId, in.name});
        cleanup();
        return a;
      }
      // The stored file is hashed again and compared with the hash recorded when it was collected,
      // so a file changed on disk since then fails the job.
      std::string bytes = readAll(dir + "/" + src->id + "/files/" + rf->name);
      std::string sum = sha256Hex(bytes);
      if (sum != rf->sha256) {
        a.state = "failed";
        a.error = fill(kInputMismatch, {in.as, in.name, in.jobId});
        cleanup();
        return a;
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        in.sha256 = sum;
      }
      // Inputs land under <cwd>/input/. collect() skips that subtree, so copied inputs are never
      // reported as the job's results.
      if (Status s = writeSandboxFile(box->root, j.cwd + "/input/" + in.as, bytes); !s.ok()) {
        a.state = "failed";
        a.error = "input " + in.as + ": " + messageOf(s.error());
        cleanup();
        return a;
      }
    }

    // The working directory is a sandbox path; the jail maps it.
    std::string home = box->jail->defaultCwd();
    // Created inside the sandbox's root: a cwd with ".." in it must not
    // reach the host.
    (void)makeSandboxDir(box->root, j.cwd);
    SpawnSpec toSpawn;
    // The command is run by /bin/sh -c, so shell syntax such as pipes and redirections works
    // inside it.
    toSpawn.argv = {"/bin/sh", "-c", j.command};
    toSpawn.env = commandEnv(home, j.env);
    toSpawn.cwd = j.cwd;
    RunOptions opt;
    // The timeout is the job's own limit; the sandbox's longer lifetime leaves room for the
    // cleanup after it.
    opt.timeout = std::chrono::seconds(j.timeoutS);
    // Both output streams go into one log. The cancel descriptor is the pipe's read end, or -1
    // when no pipe could be made.
    opt.mergeStreams = true;
    opt.cancelFd = j.cancelPipe[0];
    std::string pending;
    // Output is buffered until a newline, so masking sees whole lines. Reads of "pw=ab" then
    // "c\nnext" write "pw=abc\n" and keep "next" pending.
    opt.onOutput = [&](int, std::string_view data) {
      // Whole lines are masked at once, so a secret split between two
      // reads is still found.
      pending.append(data);
      std::size_t nl = pending.rfind('\n');
      // Without a newline, the buffer is held until it reaches 64 KiB; then it is written in full,
      // so a single endless line is not held without bound.
      if (nl == std::string::npos && pending.size() < 65536) return;
      std::size_t upto = nl == std::string::npos ? pending.size() : nl + 1;
      appendLog(j, maskSecrets(pending.substr(0, upto), secrets));
      pending.erase(0, upto);
    };
    auto run = runProcess(*box->jail, std::move(toSpawn), opt);
    // Output left after the last newline is masked and written once the process has ended.
    if (!pending.empty()) appendLog(j, maskSecrets(pending, secrets));
    // A command that could not be started counts as a platform failure, so work() may retry it in
    // a new sandbox.
    if (!run.ok()) {
      cleanup();
      a.platformFailure = true;
      a.error = "the command could not be started: " + messageOf(run.error());
      return a;
    }
    a.run = *run;
    // Stop whatever the command left running before its files are read.
    box->jail->kill();
    collect(j, *box);
    cleanup();

    // Cancellation is checked before the timeout, and the exit code is recorded only when the
    // command ran to its end.
    if (run->cancelled) {
      a.state = "cancelled";
      a.error = kCancelledErr;
    } else if (run->timedOut) {
      a.state = "timed_out";
      a.error = fill(kTimedOut, {std::to_string(j.timeoutS)});
    } else {
      a.exitCode = run->exitCode;
      if (run->exitCode != 0) {
        a.state = "failed";
        a.error = fill(kExitNonZero, {std::to_string(run->exitCode)});
      } else {
        a.state = "succeeded";
        std::lock_guard<std::mutex> lk(mu);
        // Required files are checked against what collect() stored, under mu because it writes
        // j.files under the same lock. A zero exit with a missing required file ends as failed.
        for (const auto& r : j.required) {
          bool have = std::any_of(j.files.begin(), j.files.end(), [&](const ResultFile& f) { return f.name == r; });
          if (!have) {
            a.state = "failed";
            a.error = fill(kMissingRequired, {r});
            break;
          }
        }
      }
    }
    return a;
  }

  // Matches a relative path against a result pattern. "output/" matches "output/a/b.txt" by
  // prefix, "*.csv" matches "a.csv" but not "d/a.csv" because of FNM_PATHNAME, and "build" also
  // matches "build/x".
  static bool matches(const std::string& pattern, const std::string& rel) {
    std::string p = pattern;
    while (p.rfind("./", 0) == 0) p.erase(0, 2);
    // A pattern that is empty, or only "./", matches nothing.
    if (p.empty()) return false;
    if (p.back() == '/') return rel.rfind(p, 0) == 0;
    if (fnmatch(p.c_str(), rel.c_str(), FNM_PATHNAME) == 0) return true;
    // A pattern naming a directory keeps everything under it.
    return rel.rfind(p + "/", 0) == 0;
  }

  // Copies the result files out of the sandbox's working directory.
  void collect(Job& j, const Sandbox& box) {
    // The patterns are the artifacts plus every required name. "output/" is used only when
    // save_artifacts is set and no artifacts were named; with no patterns at all, nothing is
    // collected.
    std::vector<std::string> patterns = j.artifacts;
    for (const auto& r : j.required) patterns.push_back(r);
    if (j.artifacts.empty() && j.saveArtifacts) patterns.push_back("output/");
    if (patterns.empty()) return;
    // The working directory is resolved inside the sandbox's root (the
    // host path root + cwd could climb out through ".." or a link) and
    // walked through its descriptor; links below it are not followed.
    auto dirFd = openSandboxDir(box.root, j.cwd);
    if (!dirFd.ok()) return;
    Fd held(*dirFd);
    // The walk goes through /proc/self/fd/<n> so it stays inside the directory opened within the
    // sandbox root. The relative names are computed against that same base.
    std::string base = "/proc/self/fd/" + std::to_string(held.get());
    std::vector<ResultFile> files;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::error_code ec;
    // An error while walking ends the walk; files found up to then are still kept.
    auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string rel = it->path().lexically_relative(base).string();
      // symlink_status does not follow links, so a link is reported as a link rather than as its
      // target.
      auto st = it->symlink_status(ec);
      if (fs::is_directory(st)) continue;
      // The input/ subtree holds copies of other jobs' files and is never collected.
      if (rel.rfind("input/", 0) == 0) continue;
      bool wanted = std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return matches(p, rel); });
      if (!wanted) continue;
      if (fs::is_symlink(st)) {
        skipped.emplace_back(rel, "symbolic link (not followed)");
        continue;
      }
      if (!fs::is_regular_file(st)) {
        skipped.emplace_back(rel, "not a regular file");
        continue;
      }
      // Each file is read again through the sandbox root by its sandbox path. A read error is
      // listed as skipped with its message instead of failing the job.
      auto bytes = readSandboxFile(box.root, j.cwd + "/" + rel);
      if (!bytes.ok()) {
        skipped.emplace_back(rel, messageOf(bytes.error()));
        continue;
      }
      // The stored copy mirrors the relative path under the job's files directory; it overwrites
      // any copy from an earlier attempt.
      std::string dest = jobDir(j) + "/files/" + rel;
      fs::create_directories(fs::path(dest).parent_path(), ec);
      std::ofstream(dest, std::ios::binary | std::ios::trunc).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      files.push_back({rel, static_cast<std::int64_t>(bytes->size()), sha256Hex(*bytes)});
    }
    // Files are sorted by name so listings and receipts come out in a stable order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // The lists are swapped in under mu because record views may read them at the same time.
    std::lock_guard<std::mutex> lk(mu);
    j.files = std::move(files);
    j.skippedFiles = std::move(skipped);
  }

  // ---------- lookups ----------

  std::shared_ptr<Job> findJob(const std::string& id) {
    // Returns null when the ID is unknown; the callers hold mu.
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
  }
  std::shared_ptr<Batch> findBatch(const std::string& id) {
    auto it = batches.find(id);
    return it == batches.end() ? nullptr : it->second;
  }

  // "finished" when every known job has ended, "running" when any runs, and "queued" otherwise. A
  // batch with one queued and one succeeded job is "queued", and a batch whose jobs are all
  // unknown counts as finished.
  std::string batchState(const Batch& b) {
    bool any = false, all = true;
    for (const auto& id : b.jobIds) {
      auto j = findJob(id);
      if (!j) continue;
      if (j->state == "running") any = true;
      if (!j->ended) all = false;
    }
    return all ? "finished" : any ? "running" : "queued";
  }

  // Builds the batch summary. Counts per state and costs include unfinished jobs: ended jobs add
  // their exact cost, running ones their cost so far. The report adds one row per job, with cost 0
  // until that job ends.
  json::Object batchSummary(const Batch& b, bool report) {
    json::Object counts;
    for (const char* s : {"queued", "running", "succeeded", "failed", "cancelled", "timed_out"}) counts[s] = 0;
    Micros cost = 0;
    std::int64_t total = 0, longest = 0;
    json::Array failures, rows;
    for (const auto& id : b.jobIds) {
      auto j = findJob(id);
      if (!j) continue;
      counts[j->state] = counts[j->state].as_int64() + 1;
      cost += j->ended ? j->cost : costOfMs(j->pricePerHour, elapsedMs(*j));
      total += elapsedMs(*j);
      longest = std::max(longest, elapsedMs(*j));
      // Failures are collected in index order, and only the first kFirstFailures non-succeeded
      // ended jobs are kept.
      if (j->ended && j->state != "succeeded" && failures.size() < kFirstFailures) {
        failures.push_back(json::Object{{"job_id", j->id},
                                        {"index", j->index},
                                        {"status", j->state},
                                        {"exit_code", j->exitCode ? json::Value(*j->exitCode) : json::Value(nullptr)},
                                        {"error", j->error}});
      }
      if (report) {
        json::Array names;
        for (const auto& f : j->files) names.emplace_back(f.name);
        rows.push_back(json::Object{{"index", j->index},
                                    {"job_id", j->id},
                                    {"status", j->state},
                                    {"exit_code", j->exitCode ? json::Value(*j->exitCode) : json::Value(nullptr)},
                                    {"duration_ms", elapsedMs(*j)},
                                    {"cost", formatMoney(j->ended ? j->cost : 0)},
                                    {"artifacts", std::move(names)},
                                    {"error", j->error}});
      }
    }
    json::Object o;
    o["id"] = b.id;
    o["name"] = b.name;
    o["status"] = batchState(b);
    o["total"] = static_cast<std::int64_t>(b.jobIds.size());
    o["counts"] = std::move(counts);
    o["cost"] = formatMoney(cost);
    o["max_cost"] = formatMoney(b.maxCost);
    o["currency"] = config.currency;
    o["duration_ms_total"] = total;
    o["duration_ms_longest"] = longest;
    o["first_failures"] = std::move(failures);
    o["created_at"] = rfc3339(b.createdAt, true);
    if (report) o["jobs"] = std::move(rows);
    return o;
  }
};

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Parses the request body with parseRequestBody and refuses anything that is not a JSON object,
// with status 400.
Expected<json::Object> bodyObject(const Req& req) {
  auto v = parseRequestBody(req.body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return failure(400, kNotObject);
  return v->as_object();
}

void replyObject(Res& res, int status, const json::Object& o) { replyJson(res, status, json::write(o)); }

// Returns def for a missing or empty parameter or one with trailing characters: "12x" gives def,
// while "-5" gives -5.
std::int64_t paramInt(const Req& req, const char* name, std::int64_t def) {
  if (!req.has_param(name)) return def;
  std::string t = req.get_param_value(name);
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  return (t.empty() || *end) ? def : v;
}

}  // namespace

// The records are loaded under mu before any handler is installed.
JobService::JobService(const Config& config, SandboxRegistry& sandboxes, std::string dataDir)
    : st_(std::make_unique<State>(config, sandboxes, std::move(dataDir))) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->load();
}

void JobService::shutdown() {
  std::lock_guard<std::mutex> lk(st_->mu);
  // Only stops new starts and wakes waiters; running commands go on, and their workers leave the
  // records as they stand.
  st_->stopping = true;
  st_->changed.notify_all();
}

JobService::~JobService() {
  // The detached workers use State, so destruction sends a cancel byte to each running job and
  // blocks until every worker has exited.
  std::unique_lock<std::mutex> lk(st_->mu);
  st_->stopping = true;
  for (auto& [id, j] : st_->jobs) {
    if (j->state == "running" && j->cancelPipe[1] >= 0) {
      (void)!write(j->cancelPipe[1], "x", 1);
    }
  }
  // Workers decrement their count under mu and notify changed, which wakes this wait.
  st_->changed.wait(lk, [&] { return st_->workers == 0; });
}

void JobService::install(httplib::Server& svr) {
  // The handlers keep a raw pointer to State, so the server must stop calling them before
  // JobService is destroyed.
  State* st = st_.get();

  svr.Post("/v1/jobs", [st](const Req& req, Res& res) {
    auto body = bodyObject(req);
    if (!body.ok()) return replyFailure(res, body.error());
    // Lookup, decode, registration and scheduling happen under one lock, so two requests with the
    // same idempotency key cannot both create a job.
    std::lock_guard<std::mutex> lk(st->mu);
    std::string key = str(at(*body, "idempotency_key"));
    if (!key.empty()) {
      if (auto it = st->jobKeys.find(key); it != st->jobKeys.end()) {
        // A known key returns the earlier job with 200 even when the new body differs; the body is
        // not decoded again.
        return replyObject(res, 200, st->submitReply(*st->jobs[it->second]));
      }
    }
    auto job = st->decodeJob(*body);
    if (!job.ok()) return replyFailure(res, job.error());
    st->registerJob(*job);
    st->schedule();
    replyObject(res, 201, st->submitReply(**job));
  });

  svr.Post("/v1/jobs/wait", [st](const Req& req, Res& res) {
    auto body = bodyObject(req);
    if (!body.ok()) return replyFailure(res, body.error());
    // Unknown IDs give 404 before any waiting. until defaults to any, meaning at least one named
    // job or batch is done; all means every one is.
    std::vector<std::string> jobIds = strs(at(*body, "job_ids")), batchIds = strs(at(*body, "batch_ids"));
    std::string until = str(at(*body, "until"));
    if (until.empty()) until = "any";
    if (until != "any" && until != "all") return replyError(res, 400, kBadUntil);
    if (jobIds.empty() && batchIds.empty()) return replyError(res, 400, kNothingToWait);
    // The wait defaults to 30 s and is clamped to 0..60; 0 checks the condition once and returns
    // at once.
    std::int64_t timeout = std::clamp<std::int64_t>(num(at(*body, "timeout_s"), 30), 0, kMaxWaitS);
    std::unique_lock<std::mutex> lk(st->mu);
    for (const auto& id : jobIds) {
      if (!st->findJob(id)) return replyError(res, 404, fill(kJobNotFound, {id}));
    }
    for (const auto& id : batchIds) {
      if (!st->findBatch(id)) return replyError(res, 404, fill(kBatchNotFound, {id}));
    }
    auto doneCount = [&] {
      std::size_t n = 0;
      for (const auto& id : jobIds) n += st->findJob(id)->ended ? 1 : 0;
      for (const auto& id : batchIds) n += st->batchState(*st->findBatch(id)) == "finished" ? 1 : 0;
      return n;
    };
    std::size_t total = jobIds.size() + batchIds.size();
    auto done = [&] { return st->stopping || (until == "all" ? doneCount() == total : doneCount() > 0); };
    // done is false when the time ran out first. Shutdown also ends the wait, with done true.
    bool isDone = st->changed.wait_for(lk, std::chrono::seconds(timeout), done);
    json::Object o;
    o["done"] = isDone;
    o["until"] = until;
    json::Array jobs, batches;
    for (const auto& id : jobIds) {
      auto j = st->findJob(id);
      jobs.push_back(json::Object{{"id", id},
                                  {"status", j->state},
                                  {"exit_code", j->exitCode ? json::Value(*j->exitCode) : json::Value(nullptr)}});
    }
    for (const auto& id : batchIds) {
      auto s = st->batchSummary(*st->findBatch(id), false);
      batches.push_back(json::Object{{"id", id}, {"status", s["status"]}, {"counts", s["counts"]}});
    }
    o["jobs"] = std::move(jobs);
    o["batches"] = std::move(batches);
    replyObject(res, 200, o);
  });

  // Every job view starts by finding the job named in the path.
  auto withJob = [st](const Req& req, Res& res, const std::function<void(Job&)>& f) {
    // Holds mu for the whole callback, so a view sees one consistent state of the job. matches[1]
    // is the job ID from the path.
    std::lock_guard<std::mutex> lk(st->mu);
    auto j = st->findJob(req.matches[1]);
    if (!j) return replyError(res, 404, fill(kJobNotFound, {req.matches[1].str()}));
    f(*j);
  };

  svr.Get("/v1/jobs/([^/]+)", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) { replyObject(res, 200, st->recordJson(j)); });
  });

  // The summary gives the status, the cost so far or final cost, the result names and a short tail
  // of the log.
  svr.Get("/v1/jobs/([^/]+)/summary", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) {
      json::Object o;
      o["id"] = j.id;
      o["status"] = j.state;
      o["exit_code"] = j.exitCode ? json::Value(*j.exitCode) : json::Value(nullptr);
      o["duration_ms"] = st->elapsedMs(j);
      o["cost"] = formatMoney(j.ended ? j.cost : costOfMs(j.pricePerHour, st->elapsedMs(j)));
      o["currency"] = st->config.currency;
      json::Array names;
      for (const auto& f : j.files) names.emplace_back(f.name);
      o["artifacts"] = std::move(names);
      if (!j.error.empty()) o["error"] = j.error;
      std::string log = State::readAll(st->jobDir(j) + "/log");
      std::size_t from = log.size();
      // Walks back from the end counting newlines, but not one that ends the log, and starts just
      // after the newline that pushes the count past kSummaryLogLines.
      for (std::size_t n = 0; n <= kSummaryLogLines && from > 0;) {
        --from;
        if (log[from] == '\n' && from + 1 < log.size()) ++n;
        if (n > kSummaryLogLines) {
          ++from;
          break;
        }
      }
      std::string tail = log.substr(from);
      if (tail.size() > kSummaryLogChars) tail = tail.substr(tail.size() - kSummaryLogChars);
      while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.erase(0, 1);
      // The tail was cut to 2000 bytes and then stripped of leading UTF-8 continuation bytes, so
      // it starts on a character boundary.
      o["log_tail"] = tail;
      replyObject(res, 200, o);
    });
  });

  svr.Get("/v1/jobs/([^/]+)/receipt", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) {
      // A receipt exists only for an ended job; otherwise the reply is 409 with the current state.
      if (!j.ended) return replyError(res, 409, fill(kNoReceipt, {j.id, j.state}));
      json::Object o;
      o["job_id"] = j.id;
      o["status"] = j.state;
      o["inputs"] = st->inputsJson(j);
      o["runtime"] = json::Object{{"kind", "sandbox"},
                                  {"isolation", j.isolation},
                                  {"template", j.templ},
                                  {"compute_class", j.computeClass},
                                  {"started_at", timeOrNull(j.started, j.startedAt)},
                                  {"finished_at", rfc3339(j.finishedAt, true)},
                                  {"duration_ms", j.durationMs},
                                  {"attempts", j.attempts}};
      o["exit_code"] = j.exitCode ? json::Value(*j.exitCode) : json::Value(nullptr);
      o["error"] = j.error;
      o["cpu_time_s"] = j.cpuSeconds;
      o["peak_memory_kb"] = j.peakRssKb;
      o["artifacts"] = st->filesJson(j);
      // The log size and hash are the ones sealed when the job ended, not taken from the current
      // file.
      o["log"] = json::Object{{"size", j.logSize}, {"sha256", j.logSha256}};
      o["cost"] = formatMoney(j.cost);
      o["currency"] = st->config.currency;
      replyObject(res, 200, o);
    });
  });

  svr.Get("/v1/jobs/([^/]+)/artifacts", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) {
      json::Array skipped;
      for (const auto& [n, why] : j.skippedFiles) skipped.push_back(json::Object{{"name", n}, {"reason", why}});
      replyObject(res, 200,
                  json::Object{{"job_id", j.id}, {"status", j.state}, {"artifacts", st->filesJson(j)},
                               {"skipped", std::move(skipped)}});
    });
  });

  svr.Get("/v1/jobs/([^/]+)/artifacts/(.+)", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) {
      // Only names that were recorded as results are served; any other name is a 404, even when a
      // file of that name exists. The whole file is read into memory.
      std::string name = req.matches[2];
      auto f = std::find_if(j.files.begin(), j.files.end(), [&](const ResultFile& r) { return r.name == name; });
      if (f == j.files.end()) return replyError(res, 404, fill(kNoSuchFile, {j.id, name}));
      res.status = 200;
      res.set_content(State::readAll(st->jobDir(j) + "/files/" + f->name), "application/octet-stream");
    });
  });

  svr.Get("/v1/jobs/([^/]+)/logs", [st](const Req& req, Res& res) {
    // The log is read and digested without the lock: a digest of a large
    // log takes a while, and other requests and jobs must not wait for it.
    Job j;
    {
      // Only the fields the reply needs are copied into a local Job under the lock.
      std::lock_guard<std::mutex> lk(st->mu);
      auto found = st->findJob(req.matches[1]);
      if (!found) return replyError(res, 404, fill(kJobNotFound, {req.matches[1].str()}));
      j.id = found->id;
      j.state = found->state;
      j.exitCode = found->exitCode;
      j.ended = found->ended;
    }
    {
      // The worker may still be appending, so size is a snapshot taken at this read.
      std::string log = State::readAll(st->jobDir(j) + "/log");
      auto size = static_cast<std::int64_t>(log.size());
      std::string mode = req.get_param_value("mode");
      if (mode.empty() || mode == "raw") {
        // Without offset, the read returns the last limit bytes: with a size of 50000 and the
        // defaults, offset -16000 becomes 34000. A negative offset counts from the end, and one
        // past the end is clamped to size.
        std::int64_t limit = paramInt(req, "limit", kDefaultLimit);
        if (limit <= 0 || limit > kMaxLimit) limit = kDefaultLimit;
        std::int64_t offset = paramInt(req, "offset", -limit);
        if (offset < 0) offset = std::max<std::int64_t>(0, size + offset);
        offset = std::min(offset, size);
        // Start and end on whole characters.
        while (offset < size && offset > 0 && (static_cast<unsigned char>(log[offset]) & 0xC0) == 0x80) ++offset;
        // The offset has been moved forward past UTF-8 continuation bytes; when more than limit
        // bytes remain, cutPoint picks how many to return.
        std::string_view rest = std::string_view(log).substr(static_cast<std::size_t>(offset));
        std::size_t n = rest.size() <= static_cast<std::size_t>(limit) ? rest.size() : cutPoint(rest, limit);
        // next_offset is the offset to send on the next read. complete is true only once the job
        // has ended and nothing is left to read.
        std::int64_t next = offset + static_cast<std::int64_t>(n);
        replyObject(res, 200,
                    json::Object{{"data", std::string(rest.substr(0, n))},
                                 {"offset", offset},
                                 {"next_offset", next},
                                 {"size", size},
                                 {"complete", next >= size && j.ended},
                                 {"status", j.state}});
        return;
      }
      if (mode != "summary" && mode != "errors" && mode != "tail") {
        return replyError(res, 400, "mode must be summary, errors, tail or raw");
      }
      // A max_chars that is missing or ≤0 gives 6000; others are clamped into 500..100000, so 100
      // becomes 500.
      std::int64_t maxChars = paramInt(req, "max_chars", kDefaultMaxChars);
      std::size_t budget = std::clamp<std::size_t>(maxChars <= 0 ? kDefaultMaxChars : static_cast<std::size_t>(maxChars),
                                                   kMinMaxChars, kMaxMaxChars);
      LogDigest d = digestLog(log, mode, budget);
      // A last line without a trailing newline counts too: "a\nb" has 2 lines.
      std::int64_t lines = std::count(log.begin(), log.end(), '\n') + (!log.empty() && log.back() != '\n' ? 1 : 0);
      json::Object o{{"text", d.text},
                     {"mode", mode},
                     {"size", size},
                     {"lines", lines},
                     {"status", j.state},
                     {"exit_code", j.exitCode ? json::Value(*j.exitCode) : json::Value(nullptr)}};
      if (!d.tests.empty()) o["test_results"] = std::move(d.tests);
      replyObject(res, 200, o);
    }
  });

  svr.Post("/v1/jobs/([^/]+)/cancel", [st, withJob](const Req& req, Res& res) {
    withJob(req, res, [&](Job& j) {
      bool requested = false;
      // A queued job ends at once. A running job gets a flag and one byte on its pipe, only on the
      // first request. A finished job is left as is, with cancel_requested false.
      if (j.state == "queued") {
        st->endWithoutRun(j, "cancelled", kCancelledErr);
        // Scheduling afterward lets jobs that depend on the cancelled one be skipped, and lets
        // waiting jobs use the freed slot.
        st->schedule();
      } else if (j.state == "running") {
        if (!j.cancelRequested) {
          j.cancelRequested = true;
          if (j.cancelPipe[1] >= 0) (void)!write(j.cancelPipe[1], "x", 1);
          st->save(j);
        }
        requested = true;
      }
      replyObject(res, 200, json::Object{{"id", j.id}, {"status", j.state}, {"cancel_requested", requested}});
    });
  });

  svr.Post("/v1/jobs/([^/]+)/retry", [st](const Req& req, Res& res) {
    auto body = bodyObject(req);
    if (!body.ok()) return replyFailure(res, body.error());
    // A retry is a new standalone job copied from an ended one. It is registered and scheduled
    // under one lock, like a fresh submission.
    std::lock_guard<std::mutex> lk(st->mu);
    auto old = st->findJob(req.matches[1]);
    if (!old) return replyError(res, 404, fill(kJobNotFound, {req.matches[1].str()}));
    std::string key = str(at(*body, "idempotency_key"));
    if (!key.empty()) {
      if (auto it = st->jobKeys.find(key); it != st->jobKeys.end()) {
        return replyObject(res, 200, st->submitReply(*st->jobs[it->second]));
      }
    }
    // The idempotency key is looked up before this check, so a replayed retry returns its job even
    // if the original is now running.
    if (!old->ended) return replyError(res, 409, fill(kRetryRunning, {old->id, old->state}));
    // Copies the request fields and resets all progress. The batch link, index and depends_on are
    // dropped, while inputs keep their resolved job IDs.
    auto j = std::make_shared<Job>(*old);
    // The copy must not share the original job's pipe descriptors.
    j->cancelPipe[0] = j->cancelPipe[1] = -1;
    j->batchId.clear();
    j->index = -1;
    j->dependsOn.clear();
    j->retryOf = old->id;
    j->idemKey = key;
    j->state = "queued";
    j->error.clear();
    j->exitCode.reset();
    j->started = j->ended = j->cancelRequested = false;
    j->attempts = j->durationMs = 0;
    j->cost = 0;
    j->cpuSeconds = 0;
    j->peakRssKb = 0;
    j->files.clear();
    j->skippedFiles.clear();
    j->logSha256.clear();
    j->logSize = 0;
    // Env values were never saved, so a retry runs with only the env given in this request.
    j->env.clear();
    j->envKeys.clear();
    // Input checksums are cleared so the new run records its own after checking again.
    for (auto& in : j->inputs) in.sha256.clear();
    if (const auto* env = at(*body, "env"); env && env->is_object()) {
      for (const auto& kv : env->as_object()) {
        std::string k(kv.key());
        j->env[k] = kv.value().is_string() ? std::string(kv.value().as_string().c_str()) : json::textForm(kv.value());
        j->envKeys.push_back(k);
      }
    }
    st->registerJob(j);
    st->schedule();
    replyObject(res, 201, st->submitReply(*j));
  });

  svr.Post("/v1/batches", [st](const Req& req, Res& res) {
    auto body = bodyObject(req);
    if (!body.ok()) return replyFailure(res, body.error());
    std::lock_guard<std::mutex> lk(st->mu);
    // Creates a batch. Every job is decoded and checked, the graph is checked for cycles and the
    // total is priced, all before any job is registered, so a refused batch leaves nothing behind.
    auto replyBatch = [&](const Batch& b, int status) {
      json::Object o;
      o["batch"] = json::Object{{"id", b.id},
                                {"name", b.name},
                                {"max_cost", formatMoney(b.maxCost)},
                                {"currency", st->config.currency},
                                {"jobs", static_cast<std::int64_t>(b.jobIds.size())}};
      o["job_ids"] = arr(b.jobIds);
      replyObject(res, status, o);
    };
    std::string key = str(at(*body, "idempotency_key"));
    if (!key.empty()) {
      // A known batch key returns the earlier batch with 200, without looking at the jobs in the
      // body.
      if (auto it = st->batchKeys.find(key); it != st->batchKeys.end()) return replyBatch(*st->batches[it->second], 200);
    }
    const json::Value* jobsV = at(*body, "jobs");
    if (!jobsV || !jobsV->is_array() || jobsV->as_array().empty()) return replyError(res, 400, kNoJobs);
    const json::Array& list = jobsV->as_array();
    if (list.size() > kMaxBatchJobs) return replyError(res, 400, kTooManyJobs);
    auto b = std::make_shared<Batch>();
    b->name = str(at(*body, "name"));
    b->idemKey = key;
    // Only given when present; it must be between 1 and 1000.
    if (at(*body, "max_concurrency")) {
      b->maxConcurrency = num(at(*body, "max_concurrency"), kDefaultConcurrency);
      if (b->maxConcurrency < 1 || b->maxConcurrency > static_cast<std::int64_t>(kMaxBatchJobs)) {
        return replyError(res, 400, kBadConcurrency);
      }
    }
    json::Object defaults;
    if (const auto* d = at(*body, "defaults"); d && d->is_object()) defaults = d->as_object();
    std::vector<std::shared_ptr<Job>> made;
    std::int64_t n = static_cast<std::int64_t>(list.size());
    for (std::int64_t i = 0; i < n; ++i) {
      // A non-object entry refuses the whole batch and names its index.
      if (!list[i].is_object()) return replyError(res, 400, fill(kJobNotObject, {std::to_string(i)}));
      json::Object o = list[i].as_object();
      // A field the job leaves empty takes the batch's default.
      for (const auto& kv : defaults) {
        const json::Value* mine = at(o, kv.key());
        bool empty = !mine || mine->is_null() || (mine->is_string() && mine->as_string().empty()) ||
                     (mine->is_array() && mine->as_array().empty()) || (mine->is_object() && mine->as_object().empty());
        if (empty) o[kv.key()] = kv.value();
      }
      // Jobs inside a batch take no idempotency key of their own; the batch key covers them.
      o.erase("idempotency_key");
      auto j = st->decodeJob(o);
      if (!j.ok()) return replyError(res, statusOf(j.error()), "jobs[" + std::to_string(i) + "]: " + messageOf(j.error()));
      // Indexes must be inside the batch and must not point at the job itself; a negative index is
      // refused too.
      for (auto d : (*j)->dependsOn) {
        if (d < 0 || d >= n || d == i) {
          return replyError(res, 400, fill(kBadIndex, {std::to_string(i), "depends_on", std::to_string(d), std::to_string(n - 1)}));
        }
      }
      for (const auto& in : (*j)->inputs) {
        if (in.fromIndex >= 0 && (in.fromIndex >= n || in.fromIndex == i)) {
          return replyError(res, 400, fill(kBadIndex, {std::to_string(i), "inputs.from_index", std::to_string(in.fromIndex),
                                                      std::to_string(n - 1)}));
        }
      }
      (*j)->index = i;
      made.push_back(*j);
    }
    // Dependencies must not form a cycle, or the jobs would wait forever.
    std::vector<int> mark(n, 0);
    // A depth-first search. Mark 0 is unvisited, 1 is on the current path and 2 is known acyclic.
    // With 0 needing 1 and 1 needing 0, the search reaches 0 again while it is marked 1.
    std::function<bool(std::int64_t)> cyclic = [&](std::int64_t i) {
      if (mark[i] == 1) return true;
      if (mark[i] == 2) return false;
      mark[i] = 1;
      std::vector<std::int64_t> deps = made[i]->dependsOn;
      for (const auto& in : made[i]->inputs) {
        if (in.fromIndex >= 0) deps.push_back(in.fromIndex);
      }
      for (auto d : deps) {
        if (cyclic(d)) return true;
      }
      mark[i] = 2;
      return false;
    };
    for (std::int64_t i = 0; i < n; ++i) {
      // The error names the index the search started from, and that job reaches the cycle.
      if (cyclic(i)) return replyError(res, 400, fill(kCycle, {std::to_string(i)}));
    }
    // The batch's stored cost is the sum of every job at its time limit.
    for (const auto& j : made) b->maxCost += j->worstCost;
    // Each given limit must cover that sum. The _eur key needs an account billed in EUR, and a
    // malformed amount is refused.
    for (const char* k : {"max_total_cost", "max_total_cost_eur"}) {
      std::string text = str(at(*body, k));
      if (text.empty()) continue;
      if (std::string_view(k) == "max_total_cost_eur" && st->config.currency != "EUR") {
        return replyError(res, 400, fill(kNotEur, {st->config.currency}));
      }
      auto limit = parseMoney(text);
      if (!limit) return replyError(res, 400, fill(kBadMoney, {k, text}));
      if (b->maxCost > *limit) {
        return replyError(res, 400, fill(kBatchTooExpensive, {formatMoney(b->maxCost), st->config.currency,
                                                             formatMoney(*limit), st->config.currency}));
      }
    }
    // Jobs are registered in index order, so jobIds[i] is the job at index i.
    b->id = "bat_" + util::randomHex(8);
    b->createdAt = std::chrono::system_clock::now();
    for (auto& j : made) {
      j->batchId = b->id;
      // Clears the key again so no job of the batch gets an entry in jobKeys.
      j->idemKey.clear();
      st->registerJob(j);
      b->jobIds.push_back(j->id);
    }
    // Sources named by index become job IDs once the jobs have them.
    for (auto& j : made) {
      // The job IDs exist only after every job is registered, so from_index inputs are resolved in
      // this second pass and each job is saved again.
      for (auto& in : j->inputs) {
        if (in.fromIndex >= 0) in.jobId = b->jobIds[in.fromIndex];
      }
      st->save(*j);
    }
    st->batches[b->id] = b;
    // The batch key is recorded only once every job is registered and the batch is stored.
    if (!key.empty()) st->batchKeys[key] = b->id;
    st->saveBatch(*b);
    st->schedule();
    replyBatch(*b, 201);
  });

  svr.Get("/v1/batches/([^/]+)", [st](const Req& req, Res& res) {
    std::lock_guard<std::mutex> lk(st->mu);
    auto b = st->findBatch(req.matches[1]);
    if (!b) return replyError(res, 404, fill(kBatchNotFound, {req.matches[1].str()}));
    replyObject(res, 200, st->batchSummary(*b, false));
  });

  svr.Get("/v1/batches/([^/]+)/report", [st](const Req& req, Res& res) {
    std::lock_guard<std::mutex> lk(st->mu);
    auto b = st->findBatch(req.matches[1]);
    if (!b) return replyError(res, 404, fill(kBatchNotFound, {req.matches[1].str()}));
    replyObject(res, 200, st->batchSummary(*b, true));
  });

  svr.Post("/v1/batches/([^/]+)/cancel", [st](const Req& req, Res& res) {
    std::lock_guard<std::mutex> lk(st->mu);
    auto b = st->findBatch(req.matches[1]);
    if (!b) return replyError(res, 404, fill(kBatchNotFound, {req.matches[1].str()}));
    std::int64_t cancelled = 0, requested = 0;
    // Queued jobs end at once, and running jobs not already asked get one cancel byte. Ended jobs
    // and repeat requests count in neither number.
    for (const auto& id : b->jobIds) {
      auto j = st->findJob(id);
      if (!j) continue;
      if (j->state == "queued") {
        st->endWithoutRun(*j, "cancelled", kCancelledErr);
        ++cancelled;
      } else if (j->state == "running" && !j->cancelRequested) {
        j->cancelRequested = true;
        if (j->cancelPipe[1] >= 0) (void)!write(j->cancelPipe[1], "x", 1);
        st->save(*j);
        ++requested;
      }
    }
    st->schedule();
    json::Object o = st->batchSummary(*b, false);
    o["cancelled"] = cancelled;
    o["cancel_requested"] = requested;
    replyObject(res, 200, o);
  });

  svr.Get("/v1/budget", [st](const Req&, Res& res) {
    std::lock_guard<std::mutex> lk(st->mu);
    auto now = std::chrono::system_clock::now();
    // Days and months are compared by the first 10 and 7 characters of the RFC 3339 text, which
    // are the date and the year-month.
    std::string today = rfc3339(now).substr(0, 10), month = today.substr(0, 7);
    Micros spentMonth = 0, spentDay = 0, reserved = 0;
    for (const auto& [id, j] : st->jobs) {
      // Ended jobs are charged to the day they finished. Every unfinished job, queued or running,
      // reserves its full worst case.
      if (j->ended) {
        std::string day = rfc3339(j->finishedAt).substr(0, 10);
        if (day.substr(0, 7) == month) spentMonth += j->cost;
        if (day == today) spentDay += j->cost;
      } else {
        reserved += j->worstCost;
      }
    }
    const Config& c = st->config;
    json::Object o;
    o["currency"] = c.currency;
    o["monthly_limit"] = formatMoney(c.monthlyLimit);
    o["daily_limit"] = formatMoney(c.dailyLimit);
    o["spent_this_month"] = formatMoney(spentMonth);
    o["spent_today"] = formatMoney(spentDay);
    o["reserved"] = formatMoney(reserved);
    // The remaining amounts subtract both spending and reservations and never go below zero.
    o["remaining_this_month"] = formatMoney(std::max<Micros>(0, c.monthlyLimit - spentMonth - reserved));
    o["remaining_today"] = formatMoney(std::max<Micros>(0, c.dailyLimit - spentDay - reserved));
    replyObject(res, 200, o);
  });

  svr.Get("/v1/compute/preferences", [st](const Req&, Res& res) {
    // Reads only the configuration, which no handler changes, so no lock is taken.
    const Config& c = st->config;
    json::Array classes;
    for (const auto& k : c.classes) {
      classes.push_back(json::Object{{"name", k.name},
                                     {"relative_price", k.relativePrice},
                                     {"price_per_hour", formatMoney(k.pricePerHour)},
                                     {"available", k.available}});
    }
    replyObject(res, 200,
                json::Object{{"default_class", c.defaultClass}, {"currency", c.currency}, {"classes", std::move(classes)}});
  });
}

}  // namespace zz::local
