// wait_jobs: one long request in which the service waits for jobs or
// batches.  The call blocks only its own task, and no limit of ours cuts it
// short: the service bounds the wait by timeout_s.
#include "mcp/job_tools.h"
#include "mcp/registry.h"
#include "mcp/job_request.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kWaitTitle = "Wait for jobs";
constexpr std::string_view kWaitDescription =
    "Wait until a job or batch finishes instead of checking repeatedly: returns as soon as any (or all) "
    "of the given jobs/batches are done, or after timeout_s (max 60) with done=false.";
constexpr std::string_view kJobIdsDescription = "Job IDs to wait for.";
constexpr std::string_view kBatchIdsDescription = "Batch IDs to wait for (done when all their jobs ended).";
constexpr std::string_view kUntilDescription =
    "any (default): return when the first one finishes; all: when all finished.";
constexpr std::string_view kTimeoutDescription = "How long to wait in seconds (default 30, max 60).";

constexpr std::int64_t kDefaultWaitS = 30;

void writeIds(json::Writer& w, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& id : *ids) w.string(id);
  w.endArray();
}

}  // namespace

json::Object defWaitJobs() {
  json::Object until = str(kUntilDescription);
  until["enum"] = json::Array{"any", "all"};
  json::Object props{
      {"job_ids", strArray(kJobIdsDescription)},
      {"batch_ids", strArray(kBatchIdsDescription)},
      {"until", std::move(until)},
      {"timeout_s", num(kTimeoutDescription)},
  };
  return toolDefinition("wait_jobs", kWaitTitle, kWaitDescription, obj(std::move(props)),
                    json::Object{{"readOnlyHint", true}});
}

ToolResult toolWaitJobs(const Server&, Session& session, const Args& args) {
  // All four members always go out, keys in byte order like any ad-hoc
  // object we write; nothing is checked or bounded here, the service decides.
  json::Writer w;
  w.beginObject();
  writeIds(w.key("batch_ids"), args.strs("batch_ids"));
  writeIds(w.key("job_ids"), args.strs("job_ids"));
  w.key("timeout_s").integer(args.i("timeout_s", kDefaultWaitS));
  w.key("until").string(args.s("until"));
  w.endObject();
  auto reply = session.api().JobJSON("POST", "/v1/jobs/wait", w.str());
  if (!reply.ok()) return errResult(reply.error());
  return jsonText(*reply);
}

}  // namespace zz::mcp
