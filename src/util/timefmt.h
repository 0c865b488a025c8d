// Service timestamps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::util {

// A point in time as the service wrote it (RFC 3339, any fraction, any
// offset).
struct Timestamp {
  std::int64_t unixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;  // the zone offset the service wrote
  bool set = false;                // false for the zero value (never decoded)
};

Expected<Timestamp> parseRfc3339(std::string_view text);

// "2025-03-09 14:05:00", taken in UTC (a timestamp written with another
// offset is converted, so the UTC label that follows it is true).
std::string formatDateTimeUtc(const Timestamp& t);
// "14:05:00", in UTC.
std::string formatClockUtc(const Timestamp& t);

}  // namespace zz::util
