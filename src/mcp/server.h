// The program-wide settings and the JSON-RPC dispatcher.
#pragma once

#include <cstdint>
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
  // is to be written (an unknown notification).
  std::optional<std::string> Handle(Session& session, std::string_view line) const;
};

}  // namespace zz::mcp
