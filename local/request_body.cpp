/*
 * Parses a request body as JSON, treating an empty body as an empty object and turning a parse
 * error into a 400 failure.
 */
#include "request_body.h"

#include <string>

#include "failure.h"

namespace zz::local {
namespace {

constexpr const char* kBadJson = "the request body is not valid JSON: ";

}  // namespace

Expected<json::Value> parseRequestBody(std::string_view body) {
  if (body.empty()) return json::Value(json::Object());
  auto v = json::parse(body);
  if (!v.ok()) return failure(400, kBadJson + v.error().text);
  return v;
}

}  // namespace zz::local
