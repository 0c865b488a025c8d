// The interactive sandbox tools: what the four files that define them
// share.  sandbox_current.cpp chooses the sandbox a call acts on and creates
// sandboxes (create_sandbox); sandbox_exec.cpp runs commands and code;
// sandbox_files.cpp moves files; sandbox_manage.cpp lists, extends,
// publishes and destroys sandboxes.  sandbox_tools.cpp assembles the family
// in catalog order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "client/records.h"
#include "json/json.h"
#include "mcp/args.h"
#include "mcp/result.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "util/expected.h"

namespace zz::mcp {

// --- The current sandbox and sandbox creation ---

// The `sandbox_id` property schema of eight tools, built once.
const json::Object& sandboxIdProperty();

// The ID of the sandbox a tool call acts on: an explicit sandbox_id (made
// current, unchecked), else the current sandbox, else a new one created
// with the defaults.  Calls that find no current sandbox at the same time
// share one creation.
Expected<std::string> resolve(const Server& server, Session& session, const Args& args);

// A new sandbox with the default settings; it becomes current.
Expected<client::Sandbox> create(const Server& server, Session& session);

// A new sandbox from req with the defaults filled in and our two metadata
// entries; it becomes current once the service has answered.  The second
// form replaces the request's network rule with the given one (absent: the
// service's default network).
Expected<client::Sandbox> createWith(const Server& server, Session& session, client::CreateReq req);
Expected<client::Sandbox> createWith(const Server& server, Session& session, client::CreateReq req,
                                     std::optional<client::NetworkPolicy> network);

json::Object defCreateSandbox();
ToolResult toolCreateSandbox(const Server& server, Session& session, const Args& args);

// --- Command tools ---

// The time limit of a run in seconds: 0 or less gives 120, above 3600 gives
// 3600.
std::int64_t clampTimeout(std::int64_t seconds);
// The tool text of a finished run: exit code and notes, duration, then the
// two output streams, each cut by truncate.
std::string formatExec(const client::ExecResp& r);

// The file run_code stores its code in: "/tmp/qel_code_<ns>.<ext>", <ns>
// the clock reading in nanoseconds since 1970.  Two calls never get the
// same name, even when the clock gives both the same reading: a reading not
// above the last one handed out is moved just past it.
std::string codeFileName(std::string_view extension, std::int64_t clockNanos);

json::Object defRunCommand();
json::Object defRunCode();
ToolResult toolRunCommand(const Server& server, Session& session, const Args& args);
ToolResult toolRunCode(const Server& server, Session& session, const Args& args);

// --- File tools ---

json::Object defWriteFile();
json::Object defReadFile();
json::Object defListFiles();
ToolResult toolWriteFile(const Server& server, Session& session, const Args& args);
ToolResult toolReadFile(const Server& server, Session& session, const Args& args);
ToolResult toolListFiles(const Server& server, Session& session, const Args& args);

// --- Management tools ---

json::Object defListSandboxes();
json::Object defListTemplates();
json::Object defSetTimeout();
json::Object defPublicURL();
json::Object defKillSandbox();
ToolResult toolListSandboxes(const Server& server, Session& session, const Args& args);
ToolResult toolListTemplates(const Server& server, Session& session, const Args& args);
ToolResult toolSetTimeout(const Server& server, Session& session, const Args& args);
ToolResult toolPublicURL(const Server& server, Session& session, const Args& args);
ToolResult toolKillSandbox(const Server& server, Session& session, const Args& args);

}  // namespace zz::mcp
