// Lenient decoding of records.
//
// One small function per record, built from a Reader:
//
//   Reader r(v);
//   r.text("id", sb.id).text("template", sb.templ).integer("vcpu", sb.vcpu);
//   return r.status();
//
// Rules: keys not asked for are ignored; a key matches exactly or, failing
// that, without regard to ASCII letter case, and the later of two matching
// members wins; a JSON null leaves the field as it was (optional fields are
// reset to absent); a member of the wrong kind leaves the field as it was
// and is remembered as the first error, but the other fields are still
// read, so callers that tolerate a mismatch can use what was filled.
// Reading a value that is not an object (and not null) is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/expected.h"

namespace zz::json {

class Reader {
 public:
  // v must outlive the Reader.  what names the record in error texts.
  explicit Reader(const Value& v, std::string_view what = "record");

  bool isObject() const { return obj_ != nullptr; }

  // The member matching key under the lenient rules, or nullptr.
  const Value* find(std::string_view key) const;

  Reader& text(std::string_view key, std::string& out);
  Reader& integer(std::string_view key, std::int64_t& out);
  Reader& integer(std::string_view key, int& out);
  Reader& boolean(std::string_view key, bool& out);
  Reader& optInteger(std::string_view key, std::optional<std::int64_t>& out);
  Reader& optBoolean(std::string_view key, std::optional<bool>& out);
  Reader& textMap(std::string_view key, std::map<std::string, std::string>& out);
  Reader& textList(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, kept as decoded.  Absent stays absent.
  Reader& any(std::string_view key, std::optional<Value>& out);
  // A nested object or list decoded by the caller; the callback's status is
  // folded into this reader's.  Not called for a missing or null member.
  Reader& nested(std::string_view key, const std::function<Status(const Value&)>& decode);

  // Records a failure found by the caller (the first one is kept).
  void fail(std::string text);

  Status status() const;

 private:
  const Value& v_;
  const Object* obj_ = nullptr;
  std::string what_;
  std::optional<std::string> err_;
};

// Decodes a list of records: null gives an empty list, a non-list fails.
template <class T>
Status readList(const Value& v, std::vector<T>& out, Status (*decode)(const Value&, T&)) {
  out.clear();
  if (v.is_null()) return okStatus();
  if (!v.is_array()) return Error::plain("json: cannot unmarshal " + std::string(v.is_object() ? "object" : "value") + " into list");
  Status first = okStatus();
  for (const auto& item : v.as_array()) {
    T t{};
    Status s = decode(item, t);
    if (!s.ok() && first.ok()) first = s;
    out.push_back(std::move(t));
  }
  return first;
}

}  // namespace zz::json
