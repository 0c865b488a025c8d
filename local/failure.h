// Failures that become error replies: an HTTP status of 400 or more and a
// message written for the model that reads it.  They travel as zz::Error of
// kind Api, so a status survives wrapping; any other error is answered 500.
#pragma once

#include <string>

#include "util/expected.h"

namespace zz::local {

inline Error failure(int status, std::string message) {
  Error e;
  e.kind = Error::Kind::Api;
  e.status = status;
  e.text = message;
  e.message = std::move(message);
  return e;
}

inline int statusOf(const Error& e) { return e.kind == Error::Kind::Api && e.status >= 400 ? e.status : 500; }
inline const std::string& messageOf(const Error& e) { return e.kind == Error::Kind::Api ? e.message : e.text; }

}  // namespace zz::local
