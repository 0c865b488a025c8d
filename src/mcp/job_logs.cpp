// get_job_logs: a job's output log, either condensed by the service (the
// digest: summary, errors or tail) or as a window of raw bytes that the
// assistant can page through.
#include "json/raw.h"
#include "json/reader.h"
#include "mcp/job_tools.h"
#include "mcp/registry.h"

namespace zz::mcp {

namespace {

constexpr std::string_view kLogsTitle = "Job log";
constexpr std::string_view kLogsDescription =
    "Read the job's output log (stdout and stderr together), compact by default so it fits your context: "
    "mode=summary (default) returns recognised test results (pytest, go test, Jest, Vitest, cargo, PHPUnit, "
    "JUnit, mocha), the error lines with context and the end of the log; mode=errors only the error "
    "blocks; mode=tail the end; mode=raw (or an offset) the raw bytes. Works while the job runs and after "
    "it ended.";
constexpr std::string_view kModeDescription = "summary (default), errors, tail or raw.";
constexpr std::string_view kMaxCharsDescription =
    "Size of the digest in characters for summary/errors/tail (default 6000, 500\u2013100000).";
constexpr std::string_view kOffsetDescription =
    "raw mode: byte offset to read from (from next_offset of the previous call); negative = from the end.";
constexpr std::string_view kLimitDescription = "raw mode: how many bytes (default 16000, max 60000).";

constexpr std::string_view kRawSuffix = "/logs?offset=%d&limit=%d";
constexpr std::string_view kDigestSuffix = "/logs?mode=%s&max_chars=%d";

constexpr std::string_view kRawHeader = "[job %s, bytes %d\u2013%d of %d";
constexpr std::string_view kRawEnd = ", end of log]";
constexpr std::string_view kRawContinue = ", continue with offset=%d]";
constexpr std::string_view kDigestHeader = "[job %s";
constexpr std::string_view kDigestExit = ", exit %d";
constexpr std::string_view kDigestTail = ", %s of %d lines / %d bytes \u2013 mode=raw for the full log]";
constexpr std::string_view kTestResults = "\n[test_results] ";

constexpr std::int64_t kDefaultLimit = 16000;
constexpr std::int64_t kMaxLimit = 60000;
constexpr std::int64_t kDefaultMaxChars = 6000;

// A window of raw log bytes.
struct LogChunkResp {
  std::string data;
  std::int64_t offset = 0;
  std::int64_t nextOffset = 0;
  std::int64_t size = 0;
  bool complete = false;
  std::string status;
};

Status decode(const json::Value& v, LogChunkResp& out) {
  json::Reader r(v, "log chunk");
  r.text("data", out.data)
      .integer("offset", out.offset)
      .integer("next_offset", out.nextOffset)
      .integer("size", out.size)
      .boolean("complete", out.complete)
      .text("status", out.status);
  return r.status();
}

// The service's condensed log.
struct LogDigestResp {
  std::string text;
  std::int64_t size = 0;
  std::int64_t lines = 0;
  std::string status;
  std::optional<std::int64_t> exitCode;
  std::string tests;  // test_results as the service wrote it; "" when missing
};

Status decode(std::string_view raw, const json::Value& v, LogDigestResp& out) {
  json::Reader r(v, "log digest");
  r.text("text", out.text)
      .integer("size", out.size)
      .integer("lines", out.lines)
      .text("status", out.status)
      .optInteger("exit_code", out.exitCode);
  if (!r.status().ok()) return r.status();
  // The test results go out byte for byte, so they are taken from the raw
  // reply rather than re-encoded from the decoded value.
  if (v.is_object()) {
    auto members = json::scanObject(raw);
    if (!members.ok()) return members.error();
    if (auto tests = members->find("test_results")) out.tests = std::string(*tests);
  }
  return okStatus();
}

std::string decimal(std::int64_t n) { return std::to_string(n); }

bool isDigestMode(std::string_view mode) { return mode == "summary" || mode == "errors" || mode == "tail"; }

ToolResult readRaw(Session& session, const Args& args) {
  std::int64_t limit = args.i("limit", kDefaultLimit);
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  // Without an offset the window is the end of the log.
  std::int64_t offset = args.i("offset", -limit);
  auto path = jobPath(args, fill(kRawSuffix, {decimal(offset), decimal(limit)}));
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("GET", *path, std::nullopt);
  if (!reply.ok()) return errResult(reply.error());

  LogChunkResp chunk;
  auto v = json::parse(*reply);
  if (!v.ok() || !decode(*v, chunk).ok()) return jsonText(*reply);

  std::string text =
      fill(kRawHeader, {chunk.status, decimal(chunk.offset), decimal(chunk.nextOffset), decimal(chunk.size)});
  text += chunk.complete ? std::string(kRawEnd) : fill(kRawContinue, {decimal(chunk.nextOffset)});
  text += '\n';
  text += chunk.data;
  return textResult(std::move(text), false);
}

ToolResult readDigest(Session& session, const Args& args, const std::string& mode) {
  std::int64_t maxChars = args.i("max_chars", kDefaultMaxChars);
  auto path = jobPath(args, fill(kDigestSuffix, {mode, decimal(maxChars)}));
  if (!path.ok()) return textResult(path.error().text, true);
  auto reply = session.api().JobJSON("GET", *path, std::nullopt);
  if (!reply.ok()) return errResult(reply.error());

  LogDigestResp digest;
  auto v = json::parse(*reply);
  if (!v.ok() || !decode(*reply, *v, digest).ok()) return jsonText(*reply);

  std::string text = fill(kDigestHeader, {digest.status});
  if (digest.exitCode) text += fill(kDigestExit, {decimal(*digest.exitCode)});
  text += fill(kDigestTail, {mode, decimal(digest.lines), decimal(digest.size)});
  text += '\n';
  text += digest.text;
  // The summary already holds the recognised tests; the other modes get
  // them appended.
  if (mode != "summary" && !digest.tests.empty()) {
    text += kTestResults;
    text += digest.tests;
  }
  return textResult(std::move(text), false);
}

}  // namespace

json::Object defJobLogs() {
  json::Object mode = str(kModeDescription);
  mode["enum"] = json::Array{"summary", "errors", "tail", "raw"};
  json::Object props{
      {"job_id", jobIdProperty()},
      {"mode", std::move(mode)},
      {"max_chars", num(kMaxCharsDescription)},
      {"offset", num(kOffsetDescription)},
      {"limit", num(kLimitDescription)},
  };
  return toolDefinition("get_job_logs", kLogsTitle, kLogsDescription, obj(std::move(props), {"job_id"}),
                    json::Object{{"readOnlyHint", true}});
}

ToolResult toolJobLogs(const Server&, Session& session, const Args& args) {
  std::string mode = args.s("mode");
  if (isDigestMode(mode)) return readDigest(session, args, mode);
  // Any other mode word means raw bytes; with no mode at all, the mere
  // presence of an offset (even null) asks for them.
  if (!mode.empty() || args.has("offset")) return readRaw(session, args);
  return readDigest(session, args, "summary");
}

}  // namespace zz::mcp
