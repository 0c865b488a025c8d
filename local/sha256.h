// SHA-256 of result files and logs, written as 64 lower-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace zz::local {

std::string sha256Hex(std::string_view data);

}  // namespace zz::local
