// run_command and run_code: run something in a live sandbox and wait for
// it, then show exit code, run time and both output streams.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "mcp/registry.h"
#include "mcp/sandbox_tools.h"

namespace zz::mcp {

namespace {

// The service cuts the output here; the tool texts call it 1 MB.
constexpr std::int64_t kMaxOutput = 1048576;
// Both are in seconds and applied by clampTimeout; callers turn the result into milliseconds.
constexpr std::int64_t kDefaultTimeoutS = 120;
constexpr std::int64_t kMaxTimeoutS = 3600;

constexpr std::string_view kExitFormat = "exit_code: %d";
constexpr std::string_view kTimedOutNote = " (time limit exceeded, process killed)";
constexpr std::string_view kTruncatedNote = " (output truncated to 1 MB \u2013 redirect large output to a file)";
// Ends the header line, so the first stream heading starts on its own line.
constexpr std::string_view kDurationFormat = "  |  %d ms\n";
constexpr std::string_view kStdoutHeading = "--- stdout ---\n";
constexpr std::string_view kStderrHeading = "--- stderr ---\n";
constexpr std::string_view kNoOutput = "(no output)";

constexpr std::string_view kMissingCommand = "Missing parameter: command.";
constexpr std::string_view kMissingCode = "Missing parameter: code.";
constexpr std::string_view kUnsupportedLanguageFormat = "Unsupported language %s (python | node | bash).";
constexpr std::string_view kDefaultLanguage = "python";
// %d takes the number picked by codeFileName and %s the interpreter's extension; example: pick 500
// and "py" give "/tmp/qel_code_500.py".
constexpr std::string_view kCodeFileFormat = "/tmp/qel_code_%d.%s";

struct Interpreter {
  std::string_view language;
  std::string_view extension;
  std::string_view command;
};
// defRunCode builds its language enum from this table, so a row added here is both accepted and
// advertised.
constexpr Interpreter kInterpreters[] = {
    {"python", "py", "python3"},
    {"node", "js", "node"},
    {"bash", "sh", "bash"},
};

// Exact, case-sensitive match: "Python" finds nothing, and toolRunCode reports it as unsupported.
const Interpreter* interpreterFor(std::string_view language) {
  for (const Interpreter& in : kInterpreters) {
    if (in.language == language) return &in;
  }
  return nullptr;
}

constexpr std::string_view kRunCommandName = "run_command";
constexpr std::string_view kRunCommandTitle = "Run command";
constexpr std::string_view kRunCommandDescription =
    "Run a shell command (/bin/sh -c) in the sandbox as root and return the exit code, stdout and "
    "stderr.";
constexpr std::string_view kCommandDescription = "Command, e.g. 'pip install pandas && python3 script.py'";
constexpr std::string_view kCwdDescription = "Working directory";
constexpr std::string_view kCommandTimeoutDescription = "Time limit in seconds (default 120, max 3600)";
constexpr std::string_view kEnvDescription = "Environment variables";

constexpr std::string_view kRunCodeName = "run_code";
constexpr std::string_view kRunCodeTitle = "Run code";
constexpr std::string_view kRunCodeDescription =
    "Save code to a file and run it with an interpreter (python, node, bash). Suited to multi-line "
    "code.";
constexpr std::string_view kCodeDescription = "Source code";
constexpr std::string_view kLanguageDescription = "Language (default python)";
constexpr std::string_view kCodeTimeoutDescription = "Time limit in seconds (default 120)";

// Wall-clock nanoseconds since the epoch, used only as codeFileName's starting point.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Environment values may be any JSON; the service takes texts, so numbers
// and booleans go as their text form (8080, true).
std::map<std::string, std::string> envOf(const Args& args) {
  std::map<std::string, std::string> env;
  const json::Value* v = args.get("env");
  // An absent or non-object env gives an empty map, not an error.
  if (v == nullptr || !v->is_object()) return env;
  for (const auto& member : v->get_object()) {
    env[std::string(member.key())] = json::textForm(member.value());
  }
  return env;
}

// Always sets maxOutput, whatever the caller set. A completed run is never an error result, even
// with a non-zero exit code or a timeout; only a failed call is.
ToolResult runExec(Session& session, const std::string& id, client::ExecReq req) {
  req.maxOutput = kMaxOutput;
  auto r = session.api().Exec(id, req);
  if (!r.ok()) return errResult(r.error());
  return textResult(formatExec(*r), false);
}

}  // namespace

// Seconds in, seconds out: 0 or a negative value gives 120, 90 stays 90, and 5000 becomes 3600.
std::int64_t clampTimeout(std::int64_t seconds) {
  if (seconds <= 0) return kDefaultTimeoutS;
  return std::min(seconds, kMaxTimeoutS);
}

// Example: exit code 1 after 42 ms, with only stderr "boom", gives "exit_code: 1  |  42 ms\n---
// stderr ---\nboom".
std::string formatExec(const client::ExecResp& r) {
  std::string out = fill(kExitFormat, {std::to_string(r.exitCode)});
  if (r.timedOut) out += kTimedOutNote;
  if (r.truncated) out += kTruncatedNote;
  out += fill(kDurationFormat, {std::to_string(r.durationMs)});
  if (!r.stdoutText.empty()) {
    out += kStdoutHeading;
    // Each stream is cut on its own, so each can keep up to about 60000 bytes.
    out += truncate(r.stdoutText);
    // Decided on the stream as the service sent it, not on its cut form.
    if (r.stdoutText.back() != '\n') out += '\n';
  }
  if (!r.stderrText.empty()) {
    out += kStderrHeading;
    // No newline is added after stderr, so the text ends as the stream does.
    out += truncate(r.stderrText);
  }
  // Only when both streams are empty; a single empty stream just drops its heading.
  if (r.stdoutText.empty() && r.stderrText.empty()) out += kNoOutput;
  return out;
}

// The static counter is shared by every session in the process, so names are unique across the
// whole process, not only per session.
std::string codeFileName(std::string_view extension, std::int64_t clockNanos) {
  // Coarse clocks give parallel calls the same reading, and the same name
  // would make one run execute the other's code.
  static std::atomic<std::int64_t> lastHandedOut{0};
  std::int64_t prev = lastHandedOut.load();
  std::int64_t pick;
  do {
    // Each pick is strictly above every earlier pick. Example: two calls reading clock 500 get 500
    // and 501. A failed exchange reloads prev, and the loop retries with the newer value.
    pick = std::max(clockNanos, prev + 1);
  } while (!lastHandedOut.compare_exchange_weak(prev, pick));
  return fill(kCodeFileFormat, {std::to_string(pick), extension});
}

// The schema asks for text values; envOf still accepts numbers and booleans and sends their text
// form.
json::Object defRunCommand() {
  json::Object env;
  env["type"] = "object";
  env["additionalProperties"] = json::Object{{"type", "string"}};
  env["description"] = kEnvDescription;

  json::Object props;
  props["command"] = str(kCommandDescription);
  props["sandbox_id"] = sandboxIdProperty();
  props["cwd"] = str(kCwdDescription);
  props["timeout_s"] = num(kCommandTimeoutDescription);
  props["env"] = std::move(env);
  // Only command is required; destructiveHint true is kept as set, since readOnlyHint ends up
  // false.
  return toolDefinition(kRunCommandName, kRunCommandTitle, kRunCommandDescription,
                        obj(std::move(props), {"command"}),
                        json::Object{{"destructiveHint", true}, {"openWorldHint", true}});
}

json::Object defRunCode() {
  json::Object language = str(kLanguageDescription);
  json::Array names;
  for (const Interpreter& in : kInterpreters) names.emplace_back(in.language);
  language["enum"] = std::move(names);

  json::Object props;
  props["code"] = str(kCodeDescription);
  props["language"] = std::move(language);
  props["sandbox_id"] = sandboxIdProperty();
  props["timeout_s"] = num(kCodeTimeoutDescription);
  return toolDefinition(kRunCodeName, kRunCodeTitle, kRunCodeDescription, obj(std::move(props), {"code"}),
                        json::Object{{"destructiveHint", true}, {"openWorldHint", true}});
}

ToolResult toolRunCommand(const Server& server, Session& session, const Args& args) {
  std::string command = args.s("command");
  // Checked before resolve, so a call without a command never creates a sandbox.
  if (command.empty()) return textResult(std::string(kMissingCommand), true);
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());

  client::ExecReq req;
  req.cmd = std::move(command);
  req.env = envOf(args);
  req.cwd = args.s("cwd");
  // Example: an absent timeout_s gives 0, which is clamped to 120 s and sent as 120000 ms.
  req.timeoutMs = clampTimeout(args.i("timeout_s", 0)) * 1000;
  return runExec(session, *id, std::move(req));
}

ToolResult toolRunCode(const Server& server, Session& session, const Args& args) {
  std::string code = args.s("code");
  if (code.empty()) return textResult(std::string(kMissingCode), true);
  std::string language = args.s("language");
  if (language.empty()) language = kDefaultLanguage;
  const Interpreter* in = interpreterFor(language);
  // The language is checked before resolve, so an unsupported one creates no sandbox either.
  if (in == nullptr) return textResult(fill(kUnsupportedLanguageFormat, {language}), true);
  auto id = resolve(server, session, args);
  if (!id.ok()) return errResult(id.error());

  std::string path = codeFileName(in->extension, nowNanos());
  // The code is written before the run; if the write fails, its error is returned and nothing
  // runs.
  if (auto st = session.api().WriteFile(*id, path, code); !st.ok()) return errResult(st.error());

  client::ExecReq req;
  // Example: "python3 /tmp/qel_code_500.py"; the path is digits and an extension, so it needs no
  // quoting.
  req.cmd = std::string(in->command) + " " + path;
  // Uses the same clamp as run_command, so run_code also caps at 3600 s.
  req.timeoutMs = clampTimeout(args.i("timeout_s", 0)) * 1000;
  return runExec(session, *id, std::move(req));
}

}  // namespace zz::mcp
