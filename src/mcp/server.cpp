/*
 * Turns one line of JSON-RPC text into at most one reply line. Read parses the line and answers
 * the protocol methods itself, returning either a finished reply, a decoded ToolCall, or nothing
 * for an unknown notification. Handle passes a ToolCall to Call, which runs it through the
 * Registry singleton, logs how long it took, and wraps the tool result. Replies are assembled by
 * string concatenation around JSON that is already encoded, so only error messages and ids are
 * encoded here. readText leaves plain ASCII text as it is and sends anything with escapes or other
 * bytes to the full parser.
 */
#include "mcp/server.h"

#include <array>
#include <chrono>

#include "json/json.h"
#include "json/raw.h"
#include "mcp/registry.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/quote.h"

namespace zz::mcp {

namespace {

// The standard JSON-RPC 2.0 error codes used in replies.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The versions initialize can agree on. A requested version that is not listed here gets
// kDefaultProtocolVersion.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                               "2025-11-25"};
constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

constexpr std::string_view kServerName = "zorozavodo";
constexpr std::string_view kServerTitle = "QEL Sandbox";

// The error messages of the protocol layer.
constexpr std::string_view kInvalidJSONPrefix = "invalid JSON: ";
constexpr std::string_view kInvalidRequestText = "invalid JSON-RPC request";
constexpr std::string_view kMissingToolNameText = "missing tool name";
constexpr std::string_view kNotSupportedFormat = "method %q is not supported";

// Fills the one %q of format with value in double quotes.
std::string withQuoted(std::string_view format, std::string_view value) {
  std::string out(format);
  // Only the first %q is replaced. A format without %q comes back unchanged.
  if (auto at = out.find("%q"); at != std::string::npos) out.replace(at, 2, util::quote(value));
  return out;
}

constexpr std::string_view kInstructions =
    "QEL Sandbox provides isolated Linux microVMs (Firecracker) for running code.\n"
    "Workflow: create_sandbox \u2192 run_command / run_code / write_file / read_file \u2192 kill_sandbox when "
    "done.\n"
    "If you omit sandbox_id, the last sandbox created in this session is used (and one is created if there is "
    "none).\n"
    "A sandbox has internet access (no private networks, no SMTP), root and its own disk. When its timeout "
    "expires it is destroyed together with its data.";

// The kind of a raw JSON value, from its first byte (the value is valid).
enum class Kind { String, Number, Bool, Null, Object, Array };

Kind kindOf(std::string_view raw) {
  // An empty value is treated as null. Any first byte not listed, such as a digit or '-', counts
  // as a number, which holds because the value is already valid JSON.
  switch (raw.empty() ? 'n' : raw.front()) {
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default: return Kind::Number;
  }
}

const char* kindWord(Kind k) {
  switch (k) {
    case Kind::String: return "a text";
    case Kind::Number: return "a number";
    case Kind::Bool: return "a boolean";
    case Kind::Null: return "null";
    case Kind::Object: return "an object";
    case Kind::Array: return "a list";
  }
  // Reached only if k holds a value outside the enumerators.
  return "a value";
}

// Reads a text member of a record leniently: absent or null leaves out
// unchanged; another kind of value is an error.
Status readText(const json::RawObject& obj, std::string_view key, std::string& out) {
  auto raw = obj.find(key);
  if (!raw) return okStatus();
  Kind k = kindOf(*raw);
  // An explicit null is treated like an absent member and leaves out as it was, so callers keep
  // their empty default.
  if (k == Kind::Null) return okStatus();
  if (k != Kind::String) {
    return Error::plain("member \"" + std::string(key) + "\" is " + kindWord(k) + ", not a text");
  }
  // Fast path for the plain ASCII texts that method names and versions are;
  // anything with escapes or other bytes goes through the full reader so
  // that the repair rules apply.
  std::string_view inner = raw->substr(1, raw->size() - 2);
  bool plain = true;
  for (unsigned char c : inner) {
    if (c == '\\' || c < 0x20 || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(inner);
    return okStatus();
  }
  auto v = json::parse(*raw);
  if (!v.ok()) return v.error();
  const auto& s = v->get_string();
  out.assign(s.data(), s.size());
  return okStatus();
}

// The id as it goes back: the received text compacted, or null.
std::string idText(std::optional<std::string_view> id) {
  // Absent means the request had no id, and errors found before the id is read also pass nullopt,
  // so in both cases the reply carries "id":null.
  if (!id) return "null";
  return json::compact(*id);
}

// resultJson is inserted as is and must already be valid JSON. The 48 extra bytes reserved cover
// the fixed envelope around it and a short id.
std::string result(std::optional<std::string_view> id, std::string_view resultJson) {
  std::string out;
  out.reserve(resultJson.size() + 48);
  out += R"({"jsonrpc":"2.0","id":)";
  out += idText(id);
  out += R"(,"result":)";
  out += resultJson;
  out += '}';
  return out;
}

std::string fail(std::optional<std::string_view> id, int code, std::string_view message) {
  std::string out;
  out += R"({"jsonrpc":"2.0","id":)";
  out += idText(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  // Unlike the result, the message is plain text, so it is encoded here as a JSON string.
  json::appendString(out, message);
  out += "}}";
  return out;
}

// Gives the requested version back if it is one of kProtocolVersions, else the default. For
// example, "2025-03-26" stays "2025-03-26", while "1999-01-01", a missing version or unreadable
// params give "2025-06-18".
std::string initializeResult(const Server& server, std::optional<std::string_view> params) {
  // Parameters that cannot be read simply mean "no preference".
  std::string requested;
  if (params) {
    auto obj = json::scanObject(*params);
    if (obj.ok()) {
      std::string v;
      if (readText(*obj, "protocolVersion", v).ok()) requested = std::move(v);
    }
  }
  std::string_view version = kDefaultProtocolVersion;
  for (auto known : kProtocolVersions) {
    if (requested == known) version = known;
  }
  json::Object tools;
  tools["listChanged"] = false;
  json::Object capabilities;
  capabilities["tools"] = std::move(tools);
  json::Object info;
  info["name"] = kServerName;
  info["title"] = kServerTitle;
  info["version"] = server.Version;
  json::Object res;
  res["protocolVersion"] = version;
  res["capabilities"] = std::move(capabilities);
  res["serverInfo"] = std::move(info);
  res["instructions"] = kInstructions;
  return json::write(res);
}

}  // namespace

Request Server::Read(std::string_view line) const {
  auto req = json::scanObject(line);
  // The line is not a JSON object, so no id can be known and the reply carries a null id.
  if (!req.ok()) return {fail(std::nullopt, kParseError, std::string(kInvalidJSONPrefix) + req.error().text), {}};

  std::string jsonrpc, method;
  Status st = readText(*req, "jsonrpc", jsonrpc);
  if (st.ok()) st = readText(*req, "method", method);
  // A jsonrpc or method member of the wrong kind is also reported as a parse error with a null id,
  // before the id is looked up.
  if (!st.ok()) return {fail(std::nullopt, kParseError, std::string(kInvalidJSONPrefix) + st.error().text), {}};
  // Only an absent id marks a notification; an explicit null is an id.
  std::optional<std::string_view> id = req->find("id");
  std::optional<std::string_view> params = req->find("params");

  // jsonrpc must be exactly "2.0". A missing jsonrpc or method reads as empty and lands here, and
  // the reply echoes the id if there was one.
  if (jsonrpc != "2.0" || method.empty()) return {fail(id, kInvalidRequest, kInvalidRequestText), {}};

  // These methods get a reply even without an id, which then carries "id":null.
  if (method == "ping") return {result(id, "{}"), {}};
  if (method == "initialize") return {result(id, initializeResult(*this, params)), {}};
  if (method == "tools/list") return {result(id, Registry::get().toolsListJson()), {}};
  if (method == "prompts/list") return {result(id, R"({"prompts":[]})"), {}};
  if (method == "resources/list") return {result(id, R"({"resources":[]})"), {}};
  if (method == "tools/call") {
    ToolCall call;
    call.id = id;
    bool decoded = false;
    if (params) {
      auto p = json::scanObject(*params);
      // Params that are missing, not an object, null, or whose name is not text all end in the
      // same missing tool name error.
      if (p.ok() && !p->isNull && readText(*p, "name", call.name).ok()) {
        decoded = true;
        // Missing arguments become an empty view, and the registry receives the call with that
        // empty view.
        call.arguments = p->find("arguments").value_or(std::string_view());
      }
    }
    if (!decoded || call.name.empty()) return {fail(id, kInvalidParams, kMissingToolNameText), {}};
    // No reply is built yet: the call is returned so that Handle can run it through Call.
    return {std::nullopt, std::move(call)};
  }

  // Unknown methods: notifications (no id) are accepted silently.
  if (!id) return {};
  // Any other method with an id, including an explicit null, gets method-not-found with the method
  // name quoted.
  return {fail(id, kMethodNotFound, withQuoted(kNotSupportedFormat, method)), {}};
}

// The time measured covers only the registry call, using the monotonic steady clock. The log line
// shows the start of the session ID, the tool name, the time taken and whether the tool reported
// an error.
std::string Server::Call(Session& session, const ToolCall& call) const {
  auto start = std::chrono::steady_clock::now();
  ToolResult r = Registry::get().callTool(*this, session, call.name, call.arguments);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  util::logLine("mcp " + session.ID().substr(0, 8) + " " + call.name + " (" +
                util::formatDurationMs(elapsed.count()) + ") isError=" + (r.isError ? "true" : "false"));
  // A tool that reports isError still produces a JSON-RPC result, not an error reply. The error is
  // carried inside the encoded tool result.
  return result(call.id, encodeToolResult(r));
}

std::optional<std::string> Server::Handle(Session& session, std::string_view line) const {
  Request req = Read(line);
  if (req.call) return Call(session, *req.call);
  // An empty optional means no line is written back, as for an unknown notification.
  return std::move(req.response);
}

}  // namespace zz::mcp
