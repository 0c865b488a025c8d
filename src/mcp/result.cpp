#include "mcp/result.h"

#include "json/json.h"
#include "json/raw.h"
#include "util/utf8.h"

namespace zz::mcp {

std::string encodeToolResult(const ToolResult& r) {
  // A generic object: keys in byte order (content before isError, text
  // before type).
  std::string out;
  out.reserve(r.text.size() + 64);
  out += R"({"content":[{"text":)";
  json::appendString(out, r.text);
  out += R"(,"type":"text"}],"isError":)";
  out += r.isError ? "true}" : "false}";
  return out;
}

ToolResult textResult(std::string text, bool isError) { return ToolResult{std::move(text), isError}; }

ToolResult errResult(const Error& err) {
  // Wrapping keeps the kind, so an API error anywhere in the chain still
  // shows only the service's own message, never the status or the prefixes.
  if (err.isApi()) return textResult("Error: " + err.message, true);
  return textResult("Error: " + err.text, true);
}

ToolResult jsonText(std::string_view raw) {
  auto indented = json::indent(raw);
  if (indented.ok()) return textResult(truncate(*indented), false);
  return textResult(truncate(raw), false);
}

std::string truncate(std::string_view text) {
  if (text.size() <= kTruncateLimit) return std::string(text);
  // Each half is cut back to whole characters so that the marker never sits
  // inside one; the count is of bytes and ignores those few dropped bytes.
  std::size_t headLen = util::validPrefixLen(text, kTruncateHalf);
  std::size_t tailLen = util::validSuffixLen(text, kTruncateHalf);
  std::string out;
  out.reserve(headLen + tailLen + 64);
  out.append(text.substr(0, headLen));
  out += "\n\u2026 [";
  out += std::to_string(text.size() - kTruncateLimit);
  out += " characters truncated] \u2026\n";
  out.append(text.substr(text.size() - tailLen));
  return out;
}

std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = values.begin();
  for (std::size_t k = 0; k < format.size(); ++k) {
    char c = format[k];
    if (c != '%' || k + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[k + 1];
    if (verb == '%') {
      out += '%';
      ++k;
    } else if ((verb == 's' || verb == 'd' || verb == 'v') && next != values.end()) {
      // Values are inserted as they are and never scanned again, so a "%"
      // inside a path or a service message stays text.
      out.append(*next++);
      ++k;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zz::mcp
