// Reading request bodies, the same way at every endpoint.
#pragma once

#include <string_view>

#include "json/json.h"
#include "util/expected.h"

namespace zz::local {

// The body as JSON; an empty body is an empty object, so that endpoints
// whose members are all optional may be called without one.  What kind of
// value the endpoint needs is its own check.
Expected<json::Value> parseRequestBody(std::string_view body);

}  // namespace zz::local
