// The integer reading of tool arguments: a JSON string goes through the
// formatted-scan rules, a number is cut toward zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "mcp/args.h"
#include "util/intscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zz::util::scanInt(text);
  bool outOfRange = false;
  (void)zz::util::parseIntLiteral(text, &outOfRange);

  zz::json::Object obj;
  obj["s"] = zz::json::Value(boost::json::string_view(text.data(), text.size()));
  zz::mcp::Args args(obj);
  (void)args.i("s", -7);

  // The same bytes as a JSON value: numbers of every size and kind.
  if (auto v = zz::json::parse(text); v.ok()) {
    zz::json::Object o2;
    o2["n"] = *v;
    zz::mcp::Args a2(o2);
    (void)a2.i("n", 0);
    (void)a2.strs("n");
  }
  return 0;
}
