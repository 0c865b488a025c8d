/*
 * Converts system-clock times to and from milliseconds since 1970, and formats them as RFC 3339
 * text in UTC.
 */
#include "clock.h"

#include <cstdio>
#include <ctime>

namespace zz::local {

std::string rfc3339(SysTime t, bool millis) {
  std::int64_t ms = unixMs(t);
  // Floor division for times before 1970: ms = -1 gives secs = -1 and frac = 999, so the fraction
  // stays within 0..999.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int frac = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  if (millis) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

std::int64_t unixMs(SysTime t) {
  // duration_cast truncates toward zero, dropping any precision finer than a millisecond.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SysTime fromUnixMs(std::int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

}  // namespace zz::local
