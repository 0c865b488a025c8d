// Tool results: the one text item and the isError flag that every tool
// call answers with, and the helpers that build them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::mcp {

struct ToolResult {
  std::string text;
  bool isError = false;
};

// Writes {"content":[{"text":...,"type":"text"}],"isError":...}.
std::string encodeToolResult(const ToolResult& r);

ToolResult textResult(std::string text, bool isError);
// "Error: " + the service's message for an API error, else + the error's
// text.  The one place where an error becomes text for the assistant.
ToolResult errResult(const Error& err);
// A service reply shown to the assistant: re-indented JSON (or the bytes
// unchanged when they are not JSON), cut by truncate.
ToolResult jsonText(std::string_view raw);

inline constexpr std::size_t kTruncateLimit = 60000;
inline constexpr std::size_t kTruncateHalf = 30000;
// Texts above 60000 bytes keep their valid-UTF-8 head and tail of at most
// 30000 bytes each around "\n… [N characters truncated] …\n".
std::string truncate(std::string_view text);

// Fills the %s, %d and %v places of a message format, in order, with the
// given texts (integers already written in decimal).  "%%" is one "%".
std::string fill(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace zz::mcp
