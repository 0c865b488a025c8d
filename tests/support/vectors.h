// The reference vectors (tests/data/go-behaviour.json), loaded once.
//
//   for (const auto& row : vectors::table("json_string")) { ... }
//
// Loaded with Boost.JSON directly rather than our own reader, so that a
// fault in the reader cannot bend the reference it is checked against.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vectors {

inline const boost::json::value& all() {
  static const boost::json::value doc = [] {
    std::ifstream in(ZZ_VECTORS, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(ss.str(), ec);
    return ec ? boost::json::value() : v;
  }();
  return doc;
}

// The rows of one table; empty when the table is missing.
inline const boost::json::array& table(std::string_view name) {
  static const boost::json::array empty;
  const auto& doc = all();
  if (!doc.is_object()) return empty;
  const auto* t = doc.as_object().if_contains(name);
  return t && t->is_array() ? t->as_array() : empty;
}

// A text member of a row ("" when absent).
inline std::string text(const boost::json::value& row, std::string_view key) {
  const auto* v = row.is_object() ? row.as_object().if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->as_string().data(), v->as_string().size()) : std::string();
}

// Bytes from a hex text such as "e280a8".
inline std::string unhex(std::string_view hex) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(nib(hex[i]) * 16 + nib(hex[i + 1]));
  return out;
}

}  // namespace vectors
