// run_job: one command (or WebAssembly module) as a background job.
#include "json/reader.h"
#include "mcp/job_request.h"
#include "mcp/job_tools.h"
#include "mcp/registry.h"
#include "mcp/shared_schemas.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kRunJobTitle = "Run job (async)";
constexpr std::string_view kRunJobDescription =
    "Run a shell command as a background job in a fresh sandbox and return a job_id immediately. The job "
    "keeps running without this connection; the sandbox is removed when it finishes, but the log, result "
    "files and an execution receipt are kept. Best for anything longer than a minute or many parallel "
    "tasks.";

constexpr std::string_view kCommandDescription =
    "Shell command, e.g. 'pip install -r requirements.txt && python analyze.py'";
constexpr std::string_view kTemplateDescription = "Template (default 'base').";
constexpr std::string_view kTimeoutDescription = "Time limit for the command in seconds (default 3600, max 86400).";
constexpr std::string_view kArtifactsDescription =
    "Result files to keep, as glob patterns relative to the working directory, e.g. [\"output/\", \"*.csv\"].";
constexpr std::string_view kSaveArtifactsDescription =
    "Keep everything the command writes to ./output/ (used when artifacts is empty).";
constexpr std::string_view kRequiredArtifactsDescription =
    "Result files that must be saved for the job to count as completed, e.g. [\"output/report.csv\"].";
constexpr std::string_view kCwdDescription = "Working directory (default /home/user).";
constexpr std::string_view kEnvDescription =
    "Environment variables (e.g. API keys). Values are masked in the log and not stored after the job ends.";
constexpr std::string_view kInternetDescription = "Internet access (default true).";
constexpr std::string_view kAllowDescription =
    "Allow only these destinations (web traffic on ports 80/443 by hostname, or IP ranges).";
constexpr std::string_view kMaxCostDescription =
    "Optional hard price limit in your account's billing currency, e.g. \"0.10\". The job is refused if "
    "the worst case could exceed it.";
constexpr std::string_view kMaxCostEURDescription =
    "Optional hard price limit in EUR \u2013 only for accounts billed in EUR; prefer max_cost.";
constexpr std::string_view kMaxAttemptsDescription =
    "Run again automatically after a platform failure, up to this many attempts (default 1).";
constexpr std::string_view kWebhookDescription =
    "Optional public https:// URL that gets a signed POST (job.finished) with the result when the job ends.";
constexpr std::string_view kIdempotencyDescription =
    "Optional: the same key returns the same job instead of starting a new one (safe to retry this call).";
constexpr std::string_view kComputeClassDescription =
    "Optional performance class: economy, balanced, performance, memory (dedicated if your organization "
    "has reserved servers). Without it your account's default class is used. The class is never "
    "downgraded; the job waits if no server of the class is free.";
constexpr std::string_view kPlacementDescription = "Optional node choice: auto (default), fast (fastest node) or spread.";
constexpr std::string_view kDependencyCacheDescription =
    "Use the node's verified package cache for pip/npm/Go (default true when enabled by the operator).";
constexpr std::string_view kRuntimeDescription =
    "firecracker (default, full Linux microVM) or wasi (WebAssembly module: no network, fast start; needs "
    "wasm).";

// Filled with the job id and status; the cost sentence and kRunsDetached, each starting with a
// space, are appended after it.
constexpr std::string_view kAccepted = "Job %s accepted (%s).";
constexpr std::string_view kWorstCase = " Worst-case cost %s %s.";
constexpr std::string_view kRunsDetached =
    " It runs without this connection \u2013 wait with wait_jobs(job_ids) or check back with "
    "get_job_summary(job_id).";

// The service's acceptance of a job; fields it does not send stay empty.
struct Acceptance {
  // The job id from the reply; empty when the reply is not JSON or has no usable "id".
  std::string id;
  std::string status;
  bool hasCost = false;  // max_cost present and not null
  // The worst-case amount as text, so a price like "0.10" keeps its exact decimal form.
  std::string amount;
  std::string currency;
};

// A reply that does not parse leaves every field empty instead of failing, since SubmitJob already
// succeeded by then; the tool then reports the acceptance with blank id and status.
Acceptance readAcceptance(std::string_view raw) {
  Acceptance a;
  auto v = json::parse(raw);
  if (!v.ok()) return a;
  json::Reader r(*v, "job");
  r.text("id", a.id).text("status", a.status);
  // A null max_cost counts as no cost, so the worst-case sentence is left out; the nested reader's
  // status is not checked, so a malformed cost object still sets hasCost with whatever fields it
  // could read.
  if (const json::Value* cost = r.find("max_cost"); cost != nullptr && !cost->is_null()) {
    a.hasCost = true;
    json::Reader(*cost, "max_cost").text("amount", a.amount).text("currency", a.currency);
  }
  return a;
}

}  // namespace

// The schema lists no required property because a wasm job needs no command; jobReqOf enforces the
// command instead, where the runtime is known.
json::Object defRunJob() {
  json::Object props{
      {"command", str(kCommandDescription)},
      {"template", str(kTemplateDescription)},
      {"timeout_s", num(kTimeoutDescription)},
      {"artifacts", strArray(kArtifactsDescription)},
      {"save_artifacts", boolp(kSaveArtifactsDescription)},
      {"required_artifacts", strArray(kRequiredArtifactsDescription)},
      {"cwd", str(kCwdDescription)},
      {"env", strMap(kEnvDescription)},
      {"internet", boolp(kInternetDescription)},
      {"allow", strArray(kAllowDescription)},
      {"max_cost", str(kMaxCostDescription)},
      {"max_cost_eur", str(kMaxCostEURDescription)},
      {"max_attempts", num(kMaxAttemptsDescription)},
      {"webhook_url", str(kWebhookDescription)},
      {"idempotency_key", str(kIdempotencyDescription)},
      {"compute_class", str(kComputeClassDescription)},
      {"optimize_for", optimizeForProperty()},
      {"placement", str(kPlacementDescription)},
      {"dependency_cache", boolp(kDependencyCacheDescription)},
      {"inputs", inputsProperty()},
      {"runtime", str(kRuntimeDescription)},
      {"wasm", wasmProperty()},
  };
  return toolDefinition("run_job", kRunJobTitle, kRunJobDescription, obj(std::move(props)),
                    json::Object{{"destructiveHint", true}, {"openWorldHint", true}});
}

// Argument errors from jobReqOf come back as error text without calling the service; service
// failures go through errResult, and only an accepted job gets the non-error reply.
ToolResult toolRunJob(const Server&, Session& session, const Args& args) {
  auto req = jobReqOf(args, true);
  if (!req.ok()) return textResult(req.error().text, true);
  // The body is one JSON object built by encodeJobRequest, with empty fields left out.
  auto reply = session.api().SubmitJob(encodeJobRequest(*req));
  if (!reply.ok()) return errResult(reply.error());
  Acceptance a = readAcceptance(*reply);
  std::string text = fill(kAccepted, {a.id, a.status});
  // With a cost present the reply reads, for example, "Job j1 accepted (queued). Worst-case cost
  // 0.10 EUR." followed by the kRunsDetached sentence.
  if (a.hasCost) text += fill(kWorstCase, {a.amount, a.currency});
  text += kRunsDetached;
  return textResult(std::move(text), false);
}

}  // namespace zz::mcp
