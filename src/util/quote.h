// %q: a text in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace zz::util {

// Quotes, backslashes and control characters escaped (\a \b \f \n \r \t \v,
// \xNN, \u00NN for C1 and other non-printables, \uFFFD-style for invalid
// bytes as \xNN); printable Unicode kept as is.
std::string quote(std::string_view s);

}  // namespace zz::util
