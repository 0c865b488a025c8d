// cancel_job and retry_job: the two actions on an existing job.  Whether a
// job can be cancelled or retried is the service's call; its refusals come
// back through errResult.
#include "json/reader.h"
#include "mcp/job_request.h"
#include "mcp/job_tools.h"
#include "mcp/registry.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kCancelDescription =
    "Stop a queued or running job; its sandbox is removed. Logs and usage so far are kept.";
constexpr std::string_view kRetryDescription =
    "Start a new job with the same inputs as a finished job. Environment variable values are not stored, "
    "so pass env again if the original job had any.";
constexpr std::string_view kRetryEnvDescription =
    "Environment variables of the original job (required if it had any).";
constexpr std::string_view kRetryIdemDescription = "Optional idempotency key for the new job.";

constexpr std::string_view kCancelRequested = "Cancellation requested \u2013 the sandbox is being stopped.";
constexpr std::string_view kJobIs = "Job is %s.";
constexpr std::string_view kRetried = "New job %s started with the same inputs \u2013 check back with get_job_summary.";

// An empty object, never an empty body: the service reads the body as JSON.
constexpr std::string_view kEmptyBody = "{}";

std::string retryBody(const Args& args) {
  // Keys in byte order, as every ad-hoc object we write.  env is null when
  // the caller gave none, so the service can tell "none" from "empty".
  json::Writer w;
  w.beginObject().key("env");
  if (auto env = envArg(args)) {
    w.beginObject();
    for (const auto& [k, v] : *env) w.key(k).string(v);
    w.endObject();
  } else {
    w.null();
  }
  w.key("idempotency_key").string(args.s("idempotency_key"));
  w.endObject();
  return w.take();
}

}  // namespace

json::Object defCancelJob() {
  return toolDefinition("cancel_job", "Cancel job", kCancelDescription,
                    obj(json::Object{{"job_id", jobIdProperty()}}, {"job_id"}),
                    json::Object{{"destructiveHint", true}});
}

json::Object defRetryJob() {
  json::Object props{
      {"job_id", jobIdProperty()},
      {"env", strMap(kRetryEnvDescription)},
      {"idempotency_key", str(kRetryIdemDescription)},
  };
  return toolDefinition("retry_job", "Retry job", kRetryDescription, obj(std::move(props), {"job_id"}),
                    json::Object{{"destructiveHint", true}, {"openWorldHint", true}});
}

ToolResult toolCancelJob(const Server&, Session& session, const Args& args) {
  auto path = jobPath(args, "/cancel");
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("POST", *path, kEmptyBody);
  if (!reply.ok()) return errResult(reply.error());

  std::string status;
  bool requested = false;
  if (auto v = json::parse(*reply); v.ok()) {
    json::Reader(*v, "cancel reply").text("status", status).boolean("cancel_requested", requested);
  }
  if (requested) return textResult(std::string(kCancelRequested), false);
  return textResult(fill(kJobIs, {status}), false);
}

ToolResult toolRetryJob(const Server&, Session& session, const Args& args) {
  auto path = jobPath(args, "/retry");
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("POST", *path, retryBody(args));
  if (!reply.ok()) return errResult(reply.error());

  std::string id;
  if (auto v = json::parse(*reply); v.ok()) json::Reader(*v, "retry reply").text("id", id);
  return textResult(fill(kRetried, {id}), false);
}

}  // namespace zz::mcp
