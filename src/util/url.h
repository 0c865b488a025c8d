// URL escaping for service paths and queries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zz::util {

// Escapes s as one URL path segment: ASCII letters, digits and
// - _ . ~ $ & + : = @ stay; every other byte becomes %XX (upper-case hex).
// A slash can therefore never add a path segment.
std::string escapeSegment(std::string_view s);

// Form-encodes one query value: space becomes +, ASCII letters, digits and
// - _ . ~ stay, every other byte becomes %XX.
std::string escapeQueryValue(std::string_view s);

// key=value pairs joined by &, keys sorted, keys and values form-encoded.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace zz::util
