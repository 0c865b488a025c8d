// %q: a text in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace zz::util {

// Quotes and backslashes escaped; \a \b \f \n \r \t \v; other C0 controls
// and DEL as \xNN; other characters a reader cannot see (C1 controls, spaces
// other than U+0020, format characters, unassigned code points) as \uNNNN or
// \UNNNNNNNN; every byte that is not valid UTF-8 as \xNN; printable Unicode
// kept as is.
std::string quote(std::string_view s);

}  // namespace zz::util
