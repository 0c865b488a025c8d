/*
 * Builds the optimize_for property schema once, from a fixed description, and gives every caller a
 * reference to that same object.
 */
#include "mcp/shared_schemas.h"

#include "mcp/registry.h"

namespace zz::mcp {

namespace {
constexpr std::string_view kOptimizeForDescription =
    "Optional: pick the server inside the compute class by price, balanced or performance. "
    "Never changes the class or its price.";
}  // namespace

const json::Object& optimizeForProperty() {
  // A function-local static, so it is built on the first call only, even when threads race.
  static const json::Object property = str(kOptimizeForDescription);
  return property;
}

}  // namespace zz::mcp
