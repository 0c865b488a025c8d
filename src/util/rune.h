// Reading one UTF-8 character at a time (shared by the util sources only).
#pragma once

#include <cstddef>
#include <string_view>

namespace zz::util::detail {

struct Rune {
  char32_t value;     // U+FFFD when the bytes are not a valid encoding
  std::size_t width;  // bytes consumed; 1 for an invalid byte
  bool valid;         // false when value stands in for a bad byte
};

// Decodes the character at the start of s (s must not be empty).  Overlong
// forms, surrogates and values above U+10FFFF are invalid, one byte at a time.
inline Rune decodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  const Rune bad{0xFFFD, 1, false};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    v = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    v = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  v = (v << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    v = (v << 6) | (b(i) & 0x3F);
  }
  return {v, n, true};
}

}  // namespace zz::util::detail
