// The process logger: one line at a time to standard error, each line
// prefixed with the local date and time ("2025/01/31 14:05:09 ").  Lines
// from concurrent tasks never interleave.
#pragma once

#include <string_view>

namespace zz::util {

void logLine(std::string_view text);

}  // namespace zz::util
