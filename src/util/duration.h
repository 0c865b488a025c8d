// The usual duration notation (0s, 12ms, 1.5s, 2m3.004s, 1h0m0s).
#pragma once

#include <cstdint>
#include <string>

namespace zz::util {

// Rounds to the nearest millisecond (halves away from zero) and formats:
// whole milliseconds below one second, otherwise hours, minutes and seconds
// with up to three decimals and trailing zeros of the fraction left out.
std::string formatDurationMs(std::int64_t nanoseconds);

}  // namespace zz::util
