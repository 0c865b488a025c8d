#include "mcp/args.h"

#include <cmath>
#include <limits>

#include "util/intscan.h"

namespace zz::mcp {

const json::Value* Args::get(std::string_view key) const {
  // Argument names are map keys, not record fields: they match exactly.
  return obj_.if_contains(key);
}

std::string Args::s(std::string_view key) const { return std::string(text(key)); }

std::string_view Args::text(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr || !v->is_string()) return {};
  const auto& str = v->get_string();
  return std::string_view(str.data(), str.size());
}

std::int64_t Args::i(std::string_view key, std::int64_t def) const {
  const json::Value* v = get(key);
  if (v == nullptr) return def;
  if (json::isNumber(*v)) {
    // Numbers are doubles; the fraction is dropped toward zero and values
    // beyond the 64-bit range are held at its ends rather than wrapping.
    double d = json::toDouble(*v);
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(d)) return def;
    if (d >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (d < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    const auto& str = v->get_string();
    if (auto n = util::scanInt(std::string_view(str.data(), str.size()))) return *n;
  }
  return def;
}

bool Args::b(std::string_view key) const {
  const json::Value* v = get(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::optional<std::vector<std::string>> Args::strs(std::string_view key) const {
  const json::Value* v = get(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string() || item.get_string().empty()) continue;
    const auto& str = item.get_string();
    out.emplace_back(str.data(), str.size());
  }
  // No item kept is written as null, never as [].
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zz::mcp
