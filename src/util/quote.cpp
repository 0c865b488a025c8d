#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/rune.h"

namespace zz::util {
namespace {

struct Range {
  std::uint32_t lo, hi;
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what a
// reader can see.  Everything else (other spaces, format characters such as
// U+200B, unassigned and private-use code points) is escaped so that an
// invisible character in a name cannot hide in a message.
constexpr Range kPrintable[] = {
#include "util/printable_table.inc"
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const detail::Rune r = detail::decodeRune(s);
    const std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isPrint(c)) {
      out.append(bytes);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zz::util
