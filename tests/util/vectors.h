// The reference tables in tests/data/go-behaviour.json, loaded once.
#pragma once

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zz::testing {

// The file named by ZZ_VECTORS is read and parsed once, on the first call. The parse throws if the
// text is not valid JSON, and as_object throws if the top level is not an object.
inline const boost::json::object& vectors() {
  static const boost::json::object v = [] {
    std::ifstream in(ZZ_VECTORS, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return boost::json::parse(buf.str()).as_object();
  }();
  return v;
}

// at throws for a name that is not in the file, and as_array throws if the entry is not an array.
inline const boost::json::array& table(const char* name) { return vectors().at(name).as_array(); }

inline std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

// Converts each pair of hex digits into one byte; a trailing odd digit is dropped.
inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace zz::testing
