// Raw JSON: texts kept byte for byte and scanned token by token.
//
// Used where the exact received text must survive: the JSON-RPC id (echoed
// back as received, compacted), tool arguments and method params (decoded
// later, per method), service replies that the assistant sees re-indented,
// and members such as test_results that are shown as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace zz::json {

// True when text holds exactly one JSON value (white space around it
// allowed) within the nesting limit.
bool valid(std::string_view text);

// The value without insignificant white space.  Inside strings "<", ">",
// "&", U+2028 and U+2029 are escaped as the writer escapes them and invalid
// UTF-8 becomes U+FFFD; everything else, numbers included, is copied as is.
// text must be valid.
std::string compact(std::string_view text);

// Re-indents a JSON text for the assistant: every member and element on a
// line of its own, one space per nesting level, no prefix, ": " between key
// and value, {} and [] kept for empty containers, strings copied as they
// are.  Leading white space is dropped, trailing white space kept.  Fails
// when text is not valid JSON.
Expected<std::string> indent(std::string_view text);

// One member of a JSON object, its key decoded and its value as raw text.
struct RawMember {
  std::string key;
  std::string_view value;  // points into the scanned text
};

// The members of a top-level JSON object in document order (duplicates
// kept).  Fails when text is not a valid JSON object; a JSON null gives an
// empty list with isNull set.
struct RawObject {
  bool isNull = false;
  std::vector<RawMember> members;
  // The value of the member matching key under the lenient rules: the last
  // member whose key equals key exactly or without regard to ASCII letter
  // case.  nullopt when there is none.
  std::optional<std::string_view> find(std::string_view key) const;
};
Expected<RawObject> scanObject(std::string_view text);

}  // namespace zz::json
