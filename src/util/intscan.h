// Reading an integer from text the way a formatted scan (%v into an int64)
// does: leading white space skipped, optional sign, base prefixes 0x 0b 0o
// and a lone leading 0 for octal, underscores between digits, reading stops
// at the first character that cannot continue the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zz::util {

// nullopt when no digits can be read, the digits are malformed or the value
// does not fit in a signed 64-bit integer.
std::optional<std::int64_t> scanInt(std::string_view text);

// The whole text as one integer literal with the same sign, prefix and
// underscore rules (how integer flag values are read).  nullopt when the
// text is not such a literal; *outOfRange then tells a well-formed value
// that does not fit apart from malformed text.
std::optional<std::int64_t> parseIntLiteral(std::string_view text, bool* outOfRange = nullptr);

}  // namespace zz::util
