// The program-wide settings and the JSON-RPC dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/session.h"

namespace zz::mcp {

inline constexpr const char* kVersion = "0.7.0";

// A tool call read from a line, ready to run.  id and arguments point into
// the line, which must outlive the call.
struct ToolCall {
  std::optional<std::string_view> id;
  std::string name;
  std::string_view arguments;
};

// What one line asks for: either a response that is ready (response; none
// when nothing is to be written, as for an unknown notification) or a tool
// call to run (call).
struct Request {
  std::optional<std::string> response;
  std::optional<ToolCall> call;
};

struct Server {
  std::string Version = kVersion;
  std::string DefaultTemplate = "base";
  std::int64_t DefaultTimeoutS = 1800;

  // Reads one input line.  Every method but a tool call is answered here
  // from memory, at once; a tool call may take minutes, so the caller
  // decides where it runs.
  Request Read(std::string_view line) const;
  // Runs a tool call; its encoded response.
  std::string Call(Session& session, const ToolCall& call) const;
  // Read, then Call when the line is a tool call.
  std::optional<std::string> Handle(Session& session, std::string_view line) const;
};

}  // namespace zz::mcp
