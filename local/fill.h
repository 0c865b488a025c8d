// Messages with blanks: every "%s" in a format takes the next argument.
// The texts live as named formats beside the code that sends them; this
// only fills them in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zz::local {

// A "%s" past the last argument stays as it is.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace zz::local
