// Cryptographically strong random bytes.
#pragma once

#include <cstddef>
#include <string>

namespace zz::util {

// n random bytes as 2n lower-case hexadecimal digits (getrandom(2)).
std::string randomHex(std::size_t n);

}  // namespace zz::util
