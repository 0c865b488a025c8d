// The one UTF-8 decoding step shared by validation, repair and the JSON
// string writer, so that all of them agree on what a bad byte is.
#pragma once

#include <cstddef>

namespace zz::util {

// Length of the well-formed UTF-8 sequence at p (n bytes available), or 0
// when the byte at p does not start one.  Overlong forms, surrogates and
// code points above U+10FFFF are not well-formed, so a bad sequence is
// always replaced one byte at a time.
inline std::size_t utf8SeqLen(const unsigned char* p, std::size_t n) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (b < 0xF0) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // U+D800..U+DFFF are not characters
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (b < 0xF5) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

}  // namespace zz::util
