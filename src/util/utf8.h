// UTF-8 validation and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zz::util {

bool validUtf8(std::string_view s);

// The length of the longest prefix of s, at most max bytes, that is valid
// UTF-8 (for valid text: max cut back to the start of a character).
std::size_t validPrefixLen(std::string_view s, std::size_t max);
// The length of the longest suffix of s, at most max bytes, that is valid UTF-8.
std::size_t validSuffixLen(std::string_view s, std::size_t max);

// s with every invalid byte replaced by U+FFFD.
std::string repairUtf8(std::string_view s);

}  // namespace zz::util
