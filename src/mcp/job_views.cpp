// The four read-only views of one job; each passes the service's reply on
// as indented JSON without reading it.
#include "mcp/job_tools.h"
#include "mcp/registry.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kSummaryDescription =
    "Short status of a job for deciding the next step: state, exit code, duration, cost, result file "
    "names and the last log lines.";
constexpr std::string_view kStatusDescription =
    "Full status of a job (inputs, state, timing, error, result files, cost).";
constexpr std::string_view kResultDescription =
    "The execution receipt of a finished job: inputs, runtime, exit code, measured CPU time and memory, "
    "result files with SHA-256, log checksum and cost.";
constexpr std::string_view kArtifactsDescription =
    "Result files saved from a job (name, size, SHA-256), and files that were skipped and why.";

// Every view has one property, job_id, and requires it; readOnlyHint true means
// normalizeAnnotations adds no destructiveHint to these.
json::Object viewDef(std::string_view name, std::string_view title, std::string_view description) {
  return toolDefinition(name, title, description, obj(json::Object{{"job_id", jobIdProperty()}}, {"job_id"}),
                    json::Object{{"readOnlyHint", true}});
}

}  // namespace

// The catalog shows this name, while calls are routed by the name in jobTools' table; the two must
// agree for a listed tool to be callable.
json::Object defJobSummary() { return viewDef("get_job_summary", "Job summary", kSummaryDescription); }
json::Object defJobStatus() { return viewDef("get_job_status", "Job status", kStatusDescription); }
json::Object defJobResult() {
  return viewDef("get_job_result", "Job result (execution receipt)", kResultDescription);
}
json::Object defJobArtifacts() {
  return viewDef("list_job_artifacts", "List job result files", kArtifactsDescription);
}

ToolResult toolJobSummary(const Server& server, Session& session, const Args& args) {
  return getJob(server, session, args, "/summary");
}
ToolResult toolJobStatus(const Server& server, Session& session, const Args& args) {
  // An empty suffix addresses the job itself, GET /v1/jobs/<escaped id>, which is the full status.
  return getJob(server, session, args, "");
}
ToolResult toolJobResult(const Server& server, Session& session, const Args& args) {
  // get_job_result reads the receipt route, not a route named result.
  return getJob(server, session, args, "/receipt");
}
ToolResult toolJobArtifacts(const Server& server, Session& session, const Args& args) {
  // Replies longer than 60000 bytes are cut by jsonText to a head and a tail.
  return getJob(server, session, args, "/artifacts");
}

}  // namespace zz::mcp
