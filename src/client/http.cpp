#include "client/http.h"

#include "client/curl_lib.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zz::client {
namespace {

// Connection set-up is limited; the request itself is not, because long
// polls (waiting for jobs) legitimately last as long as the service holds
// them.
constexpr long kConnectTimeoutMs = 30000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lowerName);
  return v ? v : "";
}

// An IP address as 16 bytes, IPv4 mapped into ::ffff:0:0/96 so that one
// comparison serves both families.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const Ip one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool inPrefix(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// One NO_PROXY entry's verdict on host:port (host lower case, no brackets).
bool noProxyMatches(std::string_view entry, const std::string& host, const std::optional<Ip>& hostIp,
                    const std::string& port) {
  std::string e = lower(trimSpaces(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  if (auto slash = e.find('/'); slash != std::string::npos) {
    auto net = parseIp(e.substr(0, slash));
    std::string bitsText = e.substr(slash + 1);
    if (!net || bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int bits = std::atoi(bitsText.c_str());
    if (isV4(*net)) {
      if (bits > 32) return false;
      bits += 96;
    } else if (bits > 128) {
      return false;
    }
    return hostIp && inPrefix(*hostIp, *net, bits);
  }
  std::string ehost, eport;
  if (splitHostPort(e, ehost, eport)) {
    if (ehost.empty()) return false;
  } else {
    ehost = e;
    if (ehost.size() > 2 && ehost.front() == '[' && ehost.back() == ']') ehost = ehost.substr(1, ehost.size() - 2);
  }
  bool portOk = eport.empty() || eport == port;
  if (auto eip = parseIp(ehost)) return hostIp && *hostIp == *eip && portOk;
  // "foo.com" matches foo.com and its subdomains; ".foo.com" and "*.foo.com"
  // only the subdomains.
  if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
  bool matchSelf = ehost.front() != '.';
  if (matchSelf) ehost.insert(0, ".");
  bool hit = (host.size() >= ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) ||
             (matchSelf && host == ehost.substr(1));
  return hit && portOk;
}

// "Get", "Post": the method as error texts name the operation.
std::string opName(std::string_view method) {
  std::string op = lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string failureText(std::string_view method, std::string_view url, std::string_view what) {
  return opName(method) + " \"" + std::string(url) + "\": " + std::string(what);
}

struct CurlUrl {
  const CurlLib& c;
  CURLU* h = c.url();
  ~CurlUrl() { c.url_cleanup(h); }
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* p = nullptr;
    if (c.url_get(h, which, &p, flags) != CURLUE_OK || !p) return "";
    std::string s(p);
    c.free(p);
    return s;
  }
};

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view hostIn, int port) {
  std::string proxy = scheme == "https" ? env.httpsProxy : scheme == "http" ? env.httpProxy : "";
  proxy = trimSpaces(proxy);
  if (proxy.empty()) return "";
  std::string host = lower(hostIn);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return "";
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return "";
  std::string portText = std::to_string(port);
  std::string_view list = env.noProxy;
  while (true) {
    auto comma = list.find(',');
    if (noProxyMatches(list.substr(0, comma), host, ip, portText)) return "";
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

RedirectRule redirectRule(int status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectRule::ToGet;
    case 307:
    case 308:
      return RedirectRule::SameMethod;
    default:
      return RedirectRule::None;
  }
}

Expected<Origin> originOf(std::string_view url) {
  const Expected<CurlLib>& lib = curlLib();
  if (!lib) return lib.error();
  CurlUrl u{*lib};
  std::string s(url);
  CURLUcode rc = lib->url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Error::plain("parse \"" + s + "\": " + lib->url_strerror(rc));
  Origin o;
  o.scheme = lower(u.part(CURLUPART_SCHEME));
  o.host = lower(u.part(CURLUPART_HOST));
  o.port = std::atoi(u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  // Other schemes are refused when sent, with a clearer text than this.
  if (o.host.empty() && (o.scheme == "http" || o.scheme == "https"))
    return Error::plain("parse \"" + s + "\": no host");
  return o;
}

bool redirectAllowed(const Origin& from, const Origin& to) {
  return !(from.scheme == "https" && to.scheme == "http");
}

// ---------------------------------------------------------------------------

namespace {

// What one exchange (one hop) brought back.
struct Exchange {
  std::size_t maxReply = 0;
  std::string body;
  bool tooLarge = false;
  bool hasLocation = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  std::size_t len = size * n;
  if (len > x->maxReply - x->body.size()) {
    // Refuse rather than cut: a body cut at the limit would be handed on
    // as if it were whole.
    x->tooLarge = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    x->hasLocation = false;  // a new reply (after a 100 Continue) starts over
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    x->hasLocation = true;
  }
  return len;
}

}  // namespace

struct HttpEngine::Impl {
  ProxyEnv proxies;
  std::size_t maxReply;
  std::mutex mu;
  std::vector<CURL*> idle;  // most recently used last

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curlLib()->easy_init();
  }
  void release(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(h);
  }
};

HttpEngine::HttpEngine(ProxyEnv proxies, std::size_t maxReply)
    : impl_(std::make_unique<Impl>()) {
  impl_->proxies = std::move(proxies);
  impl_->maxReply = maxReply;
}

HttpEngine::~HttpEngine() {
  // Handles exist only once a request has loaded the library.
  for (CURL* h : impl_->idle) curlLib()->easy_cleanup(h);
}

Expected<HttpReply> HttpEngine::roundTrip(const HttpRequest& req) {
  Expected<Origin> first = originOf(req.url);
  if (!first) return first.error();
  const CurlLib& c = *curlLib();  // loaded by originOf

  struct Handle {
    Impl& im;
    CURL* h;
    ~Handle() {
      if (h) im.release(h);
    }
  } handle{*impl_, impl_->acquire()};
  CURL* h = handle.h;
  if (!h) return Error{Error::Kind::Unreachable, failureText(req.method, req.url, "cannot start a transfer"), 0, {}};

  std::string method(req.method);
  std::string url = req.url;
  Origin origin = *first;
  std::optional<std::string_view> body = req.body;
  std::optional<std::string_view> contentType = req.contentType;

  for (int hop = 0;; ++hop) {
    if (origin.scheme != "http" && origin.scheme != "https")
      return Error{Error::Kind::Unreachable,
                   failureText(method, url, "unsupported protocol scheme \"" + origin.scheme + "\""), 0, {}};

    c.easy_reset(h);
    Exchange x;
    x.maxReply = impl_->maxReply;
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // With no request time limit, TCP keep-alive probes are what notice a
    // peer that vanished during a long poll.
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    // The target goes out exactly as built: an ID of ".." stays a segment
    // of its own instead of climbing out of the path.
    c.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &x);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &x);
    c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl_->maxReply));
    c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    std::string proxy = chooseProxy(impl_->proxies, origin.scheme, origin.host, origin.port);
    // An empty proxy switches off libcurl's own reading of the environment.
    c.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

    if (method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (body) {
      c.easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // libcurl would add Accept, a form Content-Type for any body and
    // Expect: 100-continue for large ones; the service gets only what we
    // mean to send.
    curl_slist* headers = c.slist_append(nullptr, "Accept:");
    headers = c.slist_append(headers, "Expect:");
    // The key goes only to the origin the caller addressed: a redirect must
    // not hand it to whoever the Location names.
    std::string keyHeader;
    if (origin == *first) {
      keyHeader = "X-API-Key: " + std::string(req.apiKey);
      if (req.apiKey.empty()) keyHeader = "X-API-Key;";  // sent empty, as set
      headers = c.slist_append(headers, keyHeader.c_str());
    }
    std::string typeHeader = "Content-Type:";
    if (contentType) typeHeader = contentType->empty() ? "Content-Type;" : "Content-Type: " + std::string(*contentType);
    headers = c.slist_append(headers, typeHeader.c_str());
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = c.easy_perform(h);
    c.slist_free_all(headers);
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && x.tooLarge))
      return Error{Error::Kind::ReplyTooLarge, "", 0, {}};
    if (rc != CURLE_OK) {
      std::string what = x.errbuf[0] ? x.errbuf : c.easy_strerror(rc);
      long osErrno = 0;
      c.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno != 0) what += " (" + std::string(std::strerror(static_cast<int>(osErrno))) + ")";
      // Headers came, the body did not: the reply exists but cannot be read.
      if (status > 0) return Error::plain(failureText(method, url, "reading the reply: " + what));
      return Error{Error::Kind::Unreachable, failureText(method, url, what), 0, {}};
    }

    RedirectRule rule = redirectRule(static_cast<int>(status));
    if (rule == RedirectRule::None || !x.hasLocation) return HttpReply{static_cast<int>(status), std::move(x.body)};

    char* next = nullptr;
    c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (!next)
      return Error{Error::Kind::Unreachable, failureText(method, url, "failed to parse Location header"), 0, {}};
    std::string nextUrl = next;
    // hop + 1 requests have been sent, each answered with a redirect.
    if (hop + 1 >= kMaxRedirects)
      return Error{Error::Kind::Unreachable, failureText(method, nextUrl, "stopped after 10 redirects"), 0, {}};
    Expected<Origin> nextOrigin = originOf(nextUrl);
    if (!nextOrigin)
      return Error{Error::Kind::Unreachable, failureText(method, url, nextOrigin.error().text), 0, {}};
    if (!redirectAllowed(origin, *nextOrigin))
      return Error{Error::Kind::Unreachable,
                   failureText(method, nextUrl, "redirect from https to http refused"), 0, {}};
    if (rule == RedirectRule::ToGet) {
      if (method != "HEAD") method = "GET";
      body.reset();
      contentType.reset();
    }
    url = std::move(nextUrl);
    origin = std::move(*nextOrigin);
  }
}

}  // namespace zz::client
