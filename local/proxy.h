// Published ports: a token-checked HTTP reverse proxy from the service's
// own listener to a TCP port of a sandbox.
//
// A port is published under <base>/proxy/<sandbox>/<port>/.  Requests
// there need the port's token, from the X-QEL-Token header or from the
// qel_token cookie; opening url_with_token (the URL with ?qel_token=…)
// sets that cookie, scoped to the port's path, and redirects to the plain
// URL, so a browser can follow links afterwards.  These requests carry no
// API key: the token is their credential.
//
// Each request is forwarded on a fresh connection to 127.0.0.1:<port> as
// the sandbox sees it (inside its own network namespace when it has no
// network) and the whole answer is relayed.  WebSocket upgrades are not
// relayed.
#pragma once

#include <string>

#include "sandbox.h"

namespace httplib {
class Server;
}

namespace zz::local {

struct PortUrl {
  std::string sandboxId;
  int port = 0;
  std::string host;  // host:port of the service as published
  std::string url;
  std::string urlWithToken;
  std::string token;
};

// publicBase is the service's URL as callers reach it, e.g.
// http://127.0.0.1:3000 (no trailing slash).
PortUrl publishPort(Sandbox& sb, int port, const std::string& publicBase);

// Routes /proxy/… on the server.
void installProxy(httplib::Server& server, SandboxRegistry& sandboxes);

// The path prefix of proxied requests; the API key check skips it.
inline constexpr const char* kProxyPrefix = "/proxy/";

}  // namespace zz::local
