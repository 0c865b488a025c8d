// get_batch_summary and cancel_batch: both find the batch through batchPath
// and show the service's answer without interpreting it.
#include "mcp/batch_tools.h"
#include "mcp/registry.h"
#include "util/url.h"

namespace zz::mcp {

namespace {

// The trailing slash makes the escaped ID the segment after "batches".
constexpr std::string_view kBatchesPrefix = "/v1/batches/";
constexpr std::string_view kMissingBatchId = "missing parameter: batch_id";
constexpr std::string_view kBatchIdDescription = "Batch ID (bat_\u2026) returned by run_batch.";

constexpr std::string_view kSummaryTitle = "Batch summary";
constexpr std::string_view kSummaryDescription =
    "Aggregated state of a batch: counts by state, cost, durations, and the first failures. "
    "With report=true also one row per job (state, exit code, cost, result files).";
constexpr std::string_view kReportDescription = "Include one row per job.";
// With report=true and batch_id "bat_1" the path becomes "/v1/batches/bat_1/report".
constexpr std::string_view kReportSuffix = "/report";

constexpr std::string_view kCancelTitle = "Cancel batch";
constexpr std::string_view kCancelDescription =
    "Cancel all queued and running jobs of a batch. Finished jobs keep their results.";
constexpr std::string_view kCancelSuffix = "/cancel";
// Cancel carries nothing, but it is still a JSON request: the empty object
// with the JSON content type, never an empty body.
constexpr std::string_view kEmptyBody = "{}";

}  // namespace

const json::Object& batchIdProperty() {
  // Built once on first use and returned by reference, so both tool definitions share one property
  // object.
  static const json::Object property = str(kBatchIdDescription);
  return property;
}

// A missing, empty or non-string batch_id reads as "" through Args::s and gives the
// missing-parameter error. The suffix is appended unescaped, so callers pass only the fixed
// suffixes.
Expected<std::string> batchPath(const Args& args, std::string_view suffix) {
  std::string id = args.s("batch_id");
  if (id.empty()) return Error::plain(std::string(kMissingBatchId));
  // Escaped as one segment, so an ID holding "/" or ".." can never reach
  // another endpoint.
  std::string path(kBatchesPrefix);
  path += util::escapeSegment(id);
  path += suffix;
  return path;
}

json::Object defBatchSummary() {
  json::Object props;
  props["batch_id"] = batchIdProperty();
  props["report"] = boolp(kReportDescription);
  json::Object annotations;
  annotations["readOnlyHint"] = true;
  return toolDefinition("get_batch_summary", kSummaryTitle, kSummaryDescription,
                             obj(std::move(props), {"batch_id"}), std::move(annotations));
}

json::Object defCancelBatch() {
  json::Object props;
  props["batch_id"] = batchIdProperty();
  json::Object annotations;
  annotations["destructiveHint"] = true;
  return toolDefinition("cancel_batch", kCancelTitle, kCancelDescription,
                             obj(std::move(props), {"batch_id"}), std::move(annotations));
}

ToolResult toolBatchSummary(const Server&, Session& session, const Args& args) {
  // Only the JSON boolean true selects the report; otherwise the suffix is empty and the path ends
  // at the ID.
  auto path = batchPath(args, args.b("report") ? kReportSuffix : std::string_view{});
  // An argument problem becomes an error text result before any request is sent.
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("GET", *path, std::nullopt);
  // Errors from the service call go through errResult instead.
  if (!reply.ok()) return errResult(reply.error());
  return jsonText(*reply);
}

ToolResult toolCancelBatch(const Server&, Session& session, const Args& args) {
  auto path = batchPath(args, kCancelSuffix);
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("POST", *path, kEmptyBody);
  // The answer to the cancel request is shown as the service wrote it.
  if (!reply.ok()) return errResult(reply.error());
  return jsonText(*reply);
}

}  // namespace zz::mcp
