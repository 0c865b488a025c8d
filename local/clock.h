// Wall-clock times as the service writes them.
#pragma once

#include <chrono>
#include <string>

namespace zz::local {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC: "2025-03-09T14:05:00Z", or with milliseconds
// "2025-03-09T14:05:00.123Z".
std::string rfc3339(SysTime t, bool millis = false);

// Milliseconds since 1970, for records kept on disk.
std::int64_t unixMs(SysTime t);
SysTime fromUnixMs(std::int64_t ms);

}  // namespace zz::local
