// The base64 decoder on arbitrary text, and the encode-decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = zz::util::base64Decode(bytes);
  if (decoded.ok() && decoded->size() > size) std::abort();
  auto back = zz::util::base64Decode(zz::util::base64Encode(bytes));
  if (!back.ok() || *back != bytes) std::abort();
  return 0;
}
