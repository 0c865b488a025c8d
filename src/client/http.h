// The HTTP engine under the client, on libcurl.
//
// Thread-safety: roundTrip may be called from any number of threads at once.
// Each call borrows an easy handle from a pool and returns it afterwards; a
// handle keeps its connections, so connections are reused across calls (a
// sequential caller always gets the most recently returned handle back).
//
// Redirects, proxies and the reply limit are handled here rather than left
// to libcurl's defaults, which differ from what callers expect: libcurl
// follows any number of hops, keeps DELETE on a 302, reads upper-case
// HTTP_PROXY only for some schemes and proxies loopback addresses.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::client {

// The proxy settings of the process, read once.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  static ProxyEnv fromEnvironment();
};

// The proxy for a request to scheme://host:port, or "" for a direct
// connection.  host is as it appears in a URL (IPv6 in brackets), port the
// effective port.  Loopback hosts and "localhost" are never proxied; NO_PROXY
// entries are "*", host names (matching the name and its subdomains, or only
// subdomains with a leading "." or "*."), IP addresses and CIDR ranges, each
// optionally with ":port".  A proxy given without a scheme is taken as http.
std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host, int port);

// What a redirect status does to the next request.
enum class RedirectRule {
  None,        // not a redirect we follow: the reply is the answer
  ToGet,       // 301, 302, 303: GET (HEAD stays HEAD) without a body
  SameMethod,  // 307, 308: same method, same body
};
RedirectRule redirectRule(int status);

// A request whose replies have redirected it this many times fails ("stopped
// after 10 redirects"): at most kMaxRedirects requests go out for one call.
inline constexpr int kMaxRedirects = 10;

// The parts of an absolute URL that decide where a request goes.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  int port = 0;        // effective port (80/443 when not written)
  bool operator==(const Origin&) const = default;
};
// Fails (a plain error whose text starts with parse "URL": ) when url is not
// an absolute URL.
Expected<Origin> originOf(std::string_view url);

// Whether a redirect from one origin to another may be followed: never
// from https to http, where the request (and its body) would travel in
// clear.
bool redirectAllowed(const Origin& from, const Origin& to);

struct HttpRequest {
  std::string_view method;
  std::string url;
  std::optional<std::string_view> body;
  std::optional<std::string_view> contentType;
  std::string_view apiKey;  // sent as X-API-Key, only to the first request's origin
};

struct HttpReply {
  int status = 0;
  std::string body;
};

class HttpEngine {
 public:
  // maxReply: the largest reply body accepted; a larger one fails with
  // Kind::ReplyTooLarge before more than maxReply bytes are held.
  HttpEngine(ProxyEnv proxies, std::size_t maxReply);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // One request with its redirects.  Errors:
  //  * Kind::Plain: the URL cannot be parsed ("parse ...") or the reply body
  //    broke off after its headers;
  //  * Kind::Unreachable: no reply (connection, TLS, too many redirects, a
  //    refused redirect); the text is the cause alone, in the form
  //    Get "URL": what happened;
  //  * Kind::ReplyTooLarge: the body is larger than maxReply.
  Expected<HttpReply> roundTrip(const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zz::client
