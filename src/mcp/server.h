// The program-wide settings and the JSON-RPC dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/session.h"

namespace zz::mcp {

inline constexpr const char* kVersion = "0.7.0";

struct Server {
  std::string Version = kVersion;
  std::string DefaultTemplate = "base";
  std::int64_t DefaultTimeoutS = 1800;

  // Handles one input line; the encoded response, or nullopt when nothing
  // is to be written (an unknown notification).  Every method but a tool
  // call is answered from memory at once; beforeToolCall, when set, runs
  // just before a tool starts, as a tool may take minutes (the transport
  // lets another thread read the input from there on).
  std::optional<std::string> Handle(Session& session, std::string_view line,
                                    const std::function<void()>& beforeToolCall = nullptr) const;
};

}  // namespace zz::mcp
