/*
 * Converts between decimal text and whole millionths, and prices hourly rates over a duration.
 * Parsing and formatting work only on integers, so "0.10" is exactly 100000. The cost functions
 * multiply in 128 bits, round up to the next millionth and clamp at the largest Micros, so a huge
 * rate times a long run cannot wrap.
 */
#include "money.h"

#include <limits>

namespace zz::local {

std::optional<Micros> parseMoney(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Micros whole = 0;
  std::size_t i = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before each digit is added, so the whole part can still be multiplied by 10 and then
    // by 1000000 without passing the Micros maximum.
    if (whole > std::numeric_limits<Micros>::max() / 10 / 1000000) return std::nullopt;
    whole = whole * 10 + (text[i] - '0');
    digits = true;
  }
  Micros frac = 0;
  int places = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // A seventh decimal makes the text invalid; it is not rounded.
      if (places == 6) return std::nullopt;
      frac = frac * 10 + (text[i] - '0');
      ++places;
      digits = true;
    }
  }
  // A lone "." has no digits and is refused, while "2." gives 2000000 and ".5" gives 500000;
  // trailing text such as "1e3" stops the scan early and fails the length test.
  if (!digits || i != text.size()) return std::nullopt;
  // Scales the decimals up to six places: "0.1" has frac 1 and places 1, so frac becomes 100000.
  for (; places < 6; ++places) frac *= 10;
  return whole * 1000000 + frac;
}

std::string formatMoney(Micros m) {
  std::string sign = m < 0 ? "-" : "";
  if (m < 0) m = -m;
  // For 1200000 the remainder 200000 becomes "200000" and is trimmed to "20", giving "1.20"; for
  // 14 it is padded to "000014" and nothing is trimmed, giving "0.000014".
  std::string frac = std::to_string(m % 1000000);
  frac.insert(0, 6 - frac.size(), '0');
  while (frac.size() > 2 && frac.back() == '0') frac.pop_back();
  return sign + std::to_string(m / 1000000) + "." + frac;
}

namespace {
Micros ceilDiv(__int128 num, __int128 den) {
  // A zero or negative product costs nothing.
  if (num <= 0) return 0;
  __int128 q = (num + den - 1) / den;
  if (q > std::numeric_limits<Micros>::max()) return std::numeric_limits<Micros>::max();
  return static_cast<Micros>(q);
}
}  // namespace

Micros costOf(Micros perHour, std::int64_t seconds) {
  // A rate of 100000 (0.10 an hour) for 90 seconds is exactly 2500; for 1 second it is 100000/3600
  // = 27.8, rounded up to 28.
  return ceilDiv(static_cast<__int128>(perHour) * seconds, 3600);
}

Micros costOfMs(Micros perHour, std::int64_t milliseconds) {
  return ceilDiv(static_cast<__int128>(perHour) * milliseconds, 3600 * 1000);
}

}  // namespace zz::local
