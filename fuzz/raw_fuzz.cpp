// The raw scanner: validity, compaction and re-indenting must agree with
// one another on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = zz::json::valid(text);
  auto indented = zz::json::indent(text);
  // indent accepts exactly the texts valid accepts.
  if (indented.ok() != valid) std::abort();
  if (valid) {
    std::string compacted = zz::json::compact(text);
    // Compacting yields valid JSON, and compacting it again changes nothing.
    if (!zz::json::valid(compacted)) std::abort();
    if (zz::json::compact(compacted) != compacted) std::abort();
    if (!zz::json::valid(*indented)) std::abort();
  }
  auto obj = zz::json::scanObject(text);
  if (obj.ok()) {
    for (const auto& m : obj->members) {
      if (!zz::json::valid(m.value)) std::abort();
    }
    (void)obj->find("id");
  }
  return 0;
}
