#include "util/duration.h"

#include <limits>

namespace zz::util {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// Nearest multiple of m, halves away from zero; saturates instead of
// wrapping at the ends of the range.
std::int64_t roundTo(std::int64_t d, std::int64_t m) {
  std::int64_t r = d % m;
  const auto lessThanHalf = [m](std::int64_t x) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(m);
  };
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r)) return d + r;
    if (d >= std::numeric_limits<std::int64_t>::min() + (m - r)) return d - m + r;
    return std::numeric_limits<std::int64_t>::min();
  }
  if (lessThanHalf(r)) return d - r;
  if (d <= std::numeric_limits<std::int64_t>::max() - (m - r)) return d + m - r;
  return std::numeric_limits<std::int64_t>::max();
}

// Writes v / 10^prec's fraction digits right to left into buf ending at w,
// without trailing zeros (and without the point when the fraction is zero).
std::uint64_t fraction(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void integer(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string formatDuration(std::int64_t d) {
  char buf[40];
  int w = sizeof buf;
  const bool neg = d < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  if (neg) u = 0 - u;
  if (u < static_cast<std::uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<std::uint64_t>(kMs)) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fraction(buf, w, u, prec);
    integer(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fraction(buf, w, u, 9);
    integer(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace

std::string formatDurationMs(std::int64_t nanoseconds) { return formatDuration(roundTo(nanoseconds, kMs)); }

}  // namespace zz::util
