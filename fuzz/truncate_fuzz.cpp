// Cutting long texts for the assistant: short texts pass unchanged, long
// ones stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mcp/result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = zz::mcp::truncate(text);
  if (size <= zz::mcp::kTruncateLimit) {
    if (out != text) std::abort();
    return 0;
  }
  // Head and tail of at most kTruncateHalf bytes each plus the marker.
  if (out.size() > 2 * zz::mcp::kTruncateHalf + 64) std::abort();
  return 0;
}
