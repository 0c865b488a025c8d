/*
 * Builds the job tool family and the helpers its one-job views share. jobPath turns the job_id
 * argument into a service path. getJob sends a GET to that path through the session's API client
 * and turns either the failure or the reply into a tool result. jobTools copies a fixed table of
 * name, definition builder and handler into a ToolFamily, whose definitions keep the table's
 * order.
 */
#include "mcp/job_tools.h"

#include "mcp/registry.h"
#include "util/url.h"

namespace zz::mcp {

namespace {
constexpr std::string_view kJobIdDescription = "Job ID (job_\u2026) returned by run_job.";
}  // namespace

const json::Object& jobIdProperty() {
  // Built on the first call, with thread-safe static initialization, and shared by reference with
  // every caller.
  static const json::Object property = str(kJobIdDescription);
  return property;
}

Expected<std::string> jobPath(const Args& arguments, std::string_view suffix) {
  std::string id = arguments.s("job_id");
  // Fails before any path is built, so no request goes out.
  if (id.empty()) return Error::plain(kMissingJobId);
  std::string path = "/v1/jobs/";
  // Example: job_id "job_1" with suffix "/summary" gives "/v1/jobs/job_1/summary".
  path += util::escapeSegment(id);
  path += suffix;
  return path;
}

ToolResult getJob(const Server&, Session& session, const Args& arguments, std::string_view suffix) {
  auto path = jobPath(arguments, suffix);
  // Shown as plain text with isError set, without errResult's "Error: " prefix.
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("GET", *path, std::nullopt);
  if (!reply.ok()) return errResult(reply.error());
  return jsonText(*reply);
}

ToolFamily jobTools() {
  struct Entry {
    const char* name;
    json::Object (*def)();
    ToolResult (*handler)(const Server&, Session&, const Args&);
  };
  // Catalog order.
  static constexpr Entry kTools[] = {
      {"run_job", defRunJob, toolRunJob},
      {"get_job_summary", defJobSummary, toolJobSummary},
      {"get_job_status", defJobStatus, toolJobStatus},
      {"get_job_logs", defJobLogs, toolJobLogs},
      {"wait_jobs", defWaitJobs, toolWaitJobs},
      {"get_job_result", defJobResult, toolJobResult},
      {"list_job_artifacts", defJobArtifacts, toolJobArtifacts},
      {"download_job_artifact", defJobDownload, toolJobDownload},
      {"cancel_job", defCancelJob, toolCancelJob},
      {"retry_job", defRetryJob, toolRetryJob},
  };
  ToolFamily family;
  for (const auto& t : kTools) {
    family.definitions.push_back(t.def());
    // emplace keeps an existing entry, so a repeated name would keep its first handler.
    family.handlers.emplace(t.name, t.handler);
  }
  return family;
}

}  // namespace zz::mcp
