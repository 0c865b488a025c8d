// The arguments of one tool call, read leniently: a value of the wrong JSON
// kind counts as absent and no accessor ever fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zz::mcp {

class Args {
 public:
  Args() = default;
  explicit Args(json::Object obj) : obj_(std::move(obj)) {}

  // The text when the value is a JSON string, unchanged; else "".
  std::string s(std::string_view key) const;
  // The same without a copy, for texts that may run to megabytes; valid as
  // long as these arguments are.
  std::string_view text(std::string_view key) const;
  // A JSON number truncated toward zero; a JSON string read by the integer
  // scan (util/intscan.h); anything else, or an unreadable text: def.
  std::int64_t i(std::string_view key, std::int64_t def) const;
  // True only for the JSON boolean true.
  bool b(std::string_view key) const;
  // The non-empty string items of a JSON list, in order; nullopt (written
  // as null) when the value is not a list or no item is kept.
  std::optional<std::vector<std::string>> strs(std::string_view key) const;

  // The raw decoded value, or nullptr when the key is absent.
  const json::Value* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }

  const json::Object& object() const { return obj_; }

 private:
  json::Object obj_;
};

}  // namespace zz::mcp
