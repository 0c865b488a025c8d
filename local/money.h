// Amounts of money as whole millionths of the account's currency, so that
// prices add up without rounding drift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::local {

using Micros = std::int64_t;

// "0.10", "2", "1.234567": a non-negative decimal with at most six
// decimals.  nullopt for anything else (signs, exponents, blanks).
std::optional<Micros> parseMoney(std::string_view text);

// At least two decimals, trailing zeros beyond them dropped: 0.05, 1.20,
// 0.000014.
std::string formatMoney(Micros m);

// price per hour × seconds, rounded up to a whole millionth.
Micros costOf(Micros perHour, std::int64_t seconds);
Micros costOfMs(Micros perHour, std::int64_t milliseconds);

}  // namespace zz::local
