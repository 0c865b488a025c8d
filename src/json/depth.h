// Inside the JSON layer: a quick nesting check ahead of the parser.
#pragma once

#include <string>
#include <string_view>

namespace zz::json::detail {

// True when brackets outside strings nest deeper than kMaxDepth somewhere
// in text.  Checks nothing else; runs in constant stack space.
bool nestsTooDeep(std::string_view text);

// The error text for such a text, wherever the layer finds it.
std::string tooDeepText();

}  // namespace zz::json::detail
