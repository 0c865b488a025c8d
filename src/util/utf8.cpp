#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include "util/utf8_seq.h"

namespace zz::util {
namespace {

// Skips a run of ASCII bytes eight at a time; returns the new position.
inline std::size_t skipAscii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

bool validUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (true) {
    i = skipAscii(p, i, n);
    if (i >= n) return true;
    std::size_t len = utf8SeqLen(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
}

std::size_t validPrefixLen(std::string_view s, std::size_t max) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size() < max ? s.size() : max;
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = utf8SeqLen(p + i, s.size() - i);
    if (len == 0 || i + len > n) break;
    i += len;
  }
  return i;
}

std::size_t validSuffixLen(std::string_view s, std::size_t max) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t start = n > max ? n - max : 0;
  // Decoding from a candidate start either reaches the end or fails at a
  // bad sequence; every start before that bad sequence fails there too, so
  // the next candidate is the byte after it.
  std::size_t i = start;
  while (i < n) {
    std::size_t len = utf8SeqLen(p + i, n - i);
    if (len == 0) {
      start = i + 1;
      i = start;
    } else {
      i += len;
    }
  }
  return n - start;
}

std::string repairUtf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = skipAscii(p, i, n);
    while (j < n) {
      std::size_t len = utf8SeqLen(p + j, n - j);
      if (len == 0) break;
      j += len;
    }
    out.append(s.data() + i, j - i);
    if (j < n) {
      out.append(kReplacement, 3);
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace zz::util
