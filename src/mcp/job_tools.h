// The background job tools: what the files that define them share.
// job_run.cpp submits jobs (run_job); job_views.cpp shows the service's
// views of one job; job_logs.cpp reads logs; job_wait.cpp waits for jobs and
// batches; job_download.cpp returns one result file; job_control.cpp cancels
// and retries.  job_tools.cpp assembles the family in catalog order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp/args.h"
#include "mcp/result.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "util/expected.h"

namespace zz::mcp {

// The `job_id` property of every tool that addresses one job, built once.
const json::Object& jobIdProperty();

inline constexpr const char* kMissingJobId = "missing parameter: job_id";

// "/v1/jobs/" + the job_id argument escaped as one path segment + suffix;
// fails with kMissingJobId when job_id is absent, empty or not a text.
Expected<std::string> jobPath(const Args& arguments, std::string_view suffix);

// GET of one view of a job, the reply shown as indented JSON.
ToolResult getJob(const Server& server, Session& session, const Args& arguments, std::string_view suffix);

json::Object defRunJob();
ToolResult toolRunJob(const Server& server, Session& session, const Args& args);

json::Object defJobSummary();
json::Object defJobStatus();
json::Object defJobResult();
json::Object defJobArtifacts();
ToolResult toolJobSummary(const Server& server, Session& session, const Args& args);
ToolResult toolJobStatus(const Server& server, Session& session, const Args& args);
ToolResult toolJobResult(const Server& server, Session& session, const Args& args);
ToolResult toolJobArtifacts(const Server& server, Session& session, const Args& args);

json::Object defJobLogs();
ToolResult toolJobLogs(const Server& server, Session& session, const Args& args);

json::Object defWaitJobs();
ToolResult toolWaitJobs(const Server& server, Session& session, const Args& args);

json::Object defJobDownload();
ToolResult toolJobDownload(const Server& server, Session& session, const Args& args);

json::Object defCancelJob();
json::Object defRetryJob();
ToolResult toolCancelJob(const Server& server, Session& session, const Args& args);
ToolResult toolRetryJob(const Server& server, Session& session, const Args& args);

}  // namespace zz::mcp
