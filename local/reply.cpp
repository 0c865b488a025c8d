/*
 * Turns results into HTTP replies: replyFailure maps an Error to a status and message through
 * statusOf and messageOf, and replyError wraps that message as a one-member JSON object.
 */
#include "reply.h"

#include <httplib.h>

#include "failure.h"
#include "json/json.h"

namespace zz::local {

void replyJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").string(message).endObject();
  replyJson(res, status, w.take());
}

void replyFailure(httplib::Response& res, const Error& err) { replyError(res, statusOf(err), messageOf(err)); }

}  // namespace zz::local
