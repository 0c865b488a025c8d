// The JSON parser and the lenient record reader over whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zz::json::parse(text);
  // Only text the parser accepts reaches the reader, so every call below sees a well-formed Value,
  // object or not.
  if (!v.ok()) return 0;
  zz::json::Reader r(*v, "fuzz");
  std::string s;
  std::int64_t i = 0;
  // small is an int and i an int64_t, so integer() is exercised at both widths.
  int small = 0;
  bool b = false;
  std::optional<std::int64_t> oi;
  std::optional<bool> ob;
  std::map<std::string, std::string> m;
  std::vector<std::string> list;
  std::optional<zz::json::Value> any;
  // The calls chain through the returned reader; every result is discarded, since the fuzzer only
  // looks for crashes.
  r.text("id", s).integer("n", i).integer("small", small).boolean("b", b);
  r.optInteger("oi", oi).optBoolean("ob", ob).textMap("env", m).textList("list", list).any("any", any);
  // The callback decodes the inner value with its own Reader and hands its status back to nested.
  r.nested("nested", [](const zz::json::Value& inner) {
    zz::json::Reader nr(inner, "inner");
    std::string t;
    nr.text("ID", t);
    return nr.status();
  });
  (void)r.status();
  return 0;
}
