// Writing replies: JSON bodies, and errors as {"error": "..."}.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace httplib {
struct Response;
}

namespace zz::local {

void replyJson(httplib::Response& res, int status, std::string body);
void replyError(httplib::Response& res, int status, std::string_view message);
// Status and message of a failure (failure.h); any other error is a 500.
void replyFailure(httplib::Response& res, const Error& err);

}  // namespace zz::local
