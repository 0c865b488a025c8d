// run_batch, the shared helpers of the batch and account tools, and the
// family in catalog order.
#include "mcp/batch_tools.h"

#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "mcp/job_request.h"
#include "mcp/registry.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kBatchesPath = "/v1/batches";

constexpr std::string_view kRunBatchTitle = "Run batch (fan-out)";
constexpr std::string_view kRunBatchDescription =
    "Run many jobs at once with a concurrency limit and an optional total price limit. Returns a "
    "batch_id immediately; each job has its own result, failed jobs do not stop the others. Jobs "
    "can depend on other jobs of the batch (depends_on, inputs.from_index).";
constexpr std::string_view kJobsDescription =
    "Jobs (1\u20131000). Each takes the same fields as run_job, plus depends_on (indexes of jobs in "
    "this batch).";
constexpr std::string_view kDefaultsDescription =
    "Fields applied to every job unless the job sets them (e.g. template, timeout_s, artifacts).";
constexpr std::string_view kMaxConcurrencyDescription =
    "How many jobs of the batch may run at the same time (default 10).";
constexpr std::string_view kWebhookDescription =
    "Optional public https:// URL that gets a signed POST (batch.finished) when all jobs ended.";
constexpr std::string_view kMaxTotalCostDescription =
    "Optional price limit for the whole batch in your account's billing currency, e.g. \"2.00\". "
    "Refused if the worst case could exceed it.";
constexpr std::string_view kMaxTotalCostEurDescription =
    "Optional price limit for the whole batch in EUR \u2013 only for accounts billed in EUR; prefer "
    "max_total_cost.";
constexpr std::string_view kNameDescription = "Optional name of the batch.";
constexpr std::string_view kIdempotencyDescription =
    "Optional: the same key returns the same batch (safe to retry this call).";

constexpr std::string_view kMissingJobs = "Missing parameter: jobs (a non-empty array).";
constexpr std::string_view kJobNotObject = "jobs[%d] must be an object";
constexpr std::string_view kBatchAccepted =
    "Batch %s accepted with %d jobs (worst-case cost %s). It runs without this connection \u2013 "
    "wait with wait_jobs(batch_ids) or check back with get_batch_summary(batch_id).";
constexpr std::string_view kNoValue = "n/a";

// Fills the %s and %d places of format, in order, with already written texts.
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '%' && k + 1 < format.size() && (format[k + 1] == 's' || format[k + 1] == 'd') &&
        next != values.end()) {
      out += *next++;
      ++k;
      continue;
    }
    out += format[k];
  }
  return out;
}

// The length of the Unicode white-space character at the start of s, or 0.
// The cost text is trimmed of every kind of white space a service might put
// into a currency or an amount, not only ASCII blanks.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  for (std::string_view p : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f",
                             "\u3000"}) {
    if (starts(p)) return p.size();
  }
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// The length of the Unicode white-space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (spaceAt(tail) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

// What the assistant needs from the service's answer.  A reply of another
// shape is not an error: what cannot be read stays empty.
struct BatchResp {
  std::string id;        // batch.id
  std::string maxCost;   // batch.max_cost, a decimal text
  std::string currency;  // batch.currency
  std::size_t jobCount = 0;  // the number of entries of job_ids
};

BatchResp readBatchResp(std::string_view raw) {
  BatchResp resp;
  auto parsed = json::parse(raw);
  if (!parsed.ok()) return resp;
  json::Reader top(*parsed, "batch reply");
  if (const json::Value* batch = top.find("batch")) {
    json::Reader(*batch, "batch").text("id", resp.id).text("max_cost", resp.maxCost).text("currency", resp.currency);
  }
  // Every entry counts, also one that is not a text: each stands for a job
  // the service created.
  if (const json::Value* ids = top.find("job_ids"); ids != nullptr && ids->is_array()) {
    resp.jobCount = ids->get_array().size();
  }
  return resp;
}

}  // namespace

std::string orDash(std::string_view text) { return std::string(text.empty() ? kNoValue : text); }

json::Object defRunBatch() {
  json::Object jobItems;
  jobItems["type"] = "object";
  json::Object jobs = typed("array", kJobsDescription);
  jobs["items"] = std::move(jobItems);

  json::Object props;
  props["jobs"] = std::move(jobs);
  props["defaults"] = typed("object", kDefaultsDescription);
  props["max_concurrency"] = num(kMaxConcurrencyDescription);
  props["webhook_url"] = str(kWebhookDescription);
  props["max_total_cost"] = str(kMaxTotalCostDescription);
  props["max_total_cost_eur"] = str(kMaxTotalCostEurDescription);
  props["name"] = str(kNameDescription);
  props["idempotency_key"] = str(kIdempotencyDescription);

  json::Object annotations;
  annotations["destructiveHint"] = true;
  annotations["openWorldHint"] = true;
  return toolDefinition("run_batch", kRunBatchTitle, kRunBatchDescription,
                             obj(std::move(props), {"jobs"}), std::move(annotations));
}

ToolResult toolRunBatch(const Server&, Session& session, const Args& args) {
  const json::Value* jobs = args.get("jobs");
  if (jobs == nullptr || !jobs->is_array() || jobs->get_array().empty()) {
    return textResult(std::string(kMissingJobs), true);
  }

  // Every job is checked before anything is written, so that a bad element
  // sends nothing.  The builder drops the keys it does not read.
  std::vector<JobRequest> requests;
  requests.reserve(jobs->get_array().size());
  for (std::size_t k = 0; k < jobs->get_array().size(); ++k) {
    const json::Value& job = jobs->get_array()[k];
    if (!job.is_object()) {
      return textResult(fillFormat(kJobNotObject, {std::to_string(k)}), true);
    }
    // Without a required command the builder cannot fail.
    requests.push_back(std::move(*jobReqOf(Args(job.get_object()), false)));
  }

  // The body is a generic object, not a record: its members go out sorted
  // by key like those of every generic object we write.
  json::Writer w;
  w.beginObject();
  // Defaults are sent once beside the jobs; the service applies them to the
  // jobs that do not set a field themselves.
  if (const json::Value* defaults = args.get("defaults"); defaults != nullptr && defaults->is_object()) {
    w.key("defaults");
    writeJobRequest(w, *jobReqOf(Args(defaults->get_object()), false));
  }
  w.key("idempotency_key").string(args.s("idempotency_key"));
  w.key("jobs").beginArray();
  for (const auto& req : requests) writeJobRequest(w, req);
  w.endArray();
  // 0 or less leaves the service's own default in force.
  if (std::int64_t n = args.i("max_concurrency", 0); n > 0) w.key("max_concurrency").integer(n);
  for (std::string_view key : {"max_total_cost", "max_total_cost_eur"}) {
    if (std::string v = args.s(key); !v.empty()) w.key(key).string(v);
  }
  w.key("name").string(args.s("name"));
  if (std::string v = args.s("webhook_url"); !v.empty()) w.key("webhook_url").string(v);
  w.endObject();

  auto reply = session.api().JobJSON("POST", kBatchesPath, w.str());
  if (!reply.ok()) return errResult(reply.error());

  BatchResp resp = readBatchResp(*reply);
  std::string cost = orDash(resp.maxCost) + " " + resp.currency;
  return textResult(fillFormat(kBatchAccepted, {resp.id, std::to_string(resp.jobCount),
                                                trimSpace(cost)}),
                    false);
}

ToolFamily batchTools() {
  ToolFamily family;
  family.definitions = {defRunBatch(), defBatchSummary(), defCancelBatch(), defComputeClasses(),
                        defBudget()};
  family.handlers = {
      {"run_batch", toolRunBatch},
      {"get_batch_summary", toolBatchSummary},
      {"cancel_batch", toolCancelBatch},
      {"get_compute_classes", toolComputeClasses},
      {"get_budget", toolBudget},
  };
  return family;
}

}  // namespace zz::mcp
