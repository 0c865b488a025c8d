#include "util/intscan.h"

#include <string>

#include "util/rune.h"

namespace zz::util {
namespace {

// White space as a formatted scan skips it: the ASCII controls \t to \r,
// the space, and the Unicode spaces.
bool isScanSpace(char32_t r) {
  switch (r) {
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores may only stand between digits (a base prefix counts as one).
bool underscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<std::int64_t> parseIntLiteral(std::string_view text, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  const std::string_view whole = text;
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Accumulate in unsigned 64 bits; the sign decides the limit afterwards.
  // An overflow is reported as soon as it happens, before any later
  // malformation is seen.
  const auto tooLarge = [&]() -> std::optional<std::int64_t> {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  };
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) return std::nullopt;
    if (n > (UINT64_MAX - static_cast<unsigned>(d)) / base) return tooLarge();
    n = n * base + static_cast<unsigned>(d);
  }
  if (underscores && !underscoresOk(whole)) return std::nullopt;
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (n > limit) return tooLarge();
  if (neg) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

std::optional<std::int64_t> scanInt(std::string_view text) {
  std::string_view s = text;
  while (!s.empty()) {
    const detail::Rune r = detail::decodeRune(s);
    if (!r.valid || !isScanSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  // Collect the token the scan would read, then judge it as a whole literal.
  std::size_t i = 0;
  const auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  accept("+-");
  std::string_view digits = "0123456789_";
  bool haveDigits = false;
  if (accept("0")) {
    haveDigits = true;
    if (accept("bB")) {
      digits = "01_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
    } else {
      digits = "01234567_";
    }
  }
  if (!haveDigits && !accept(digits)) return std::nullopt;
  while (accept(digits)) {
  }
  return parseIntLiteral(s.substr(0, i));
}

}  // namespace zz::util
