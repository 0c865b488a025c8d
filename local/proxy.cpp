/*
 * Relays HTTP requests from /proxy/<sandbox>/<port>/ to an app listening inside that sandbox,
 * guarded by a token per sandbox and port. installProxy routes matching paths to handle, which
 * splits the raw target, looks up the sandbox and checks the token. A token in the query is
 * answered with a redirect that stores it in a cookie and drops it from the query; otherwise it
 * comes from the X-QEL-Token header or that cookie. forward then opens a TCP connection through
 * the jail, writes a fresh HTTP/1.1 request with Connection: close, reads the whole answer up to
 * 64 MiB, parses it and copies the status, headers and body into the response. publishPort builds
 * the URLs that lead clients here.
 */
#include "proxy.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "auth.h"
#include "fd.h"
#include "reply.h"

namespace zz::local {
namespace {

constexpr const char* kTokenCookie = "qel_token";
constexpr const char* kTokenHeader = "X-QEL-Token";
constexpr const char* kTokenParam = "qel_token";

constexpr const char* kNoToken =
    "this address needs the port's token: send the X-QEL-Token header or open url_with_token once to get the cookie";
constexpr const char* kBadToken = "the token does not match this sandbox and port – get a fresh url from the service";
constexpr const char* kNothingListening =
    "nothing is listening on port %d in sandbox %s – start the app in the background and make it listen on "
    "0.0.0.0:%d";
constexpr const char* kUpstreamFailed = "the app on port %d in sandbox %s did not answer properly: %s";
constexpr const char* kUpstreamTooLarge = "the app's answer is larger than the 64 MiB this proxy relays";
constexpr const char* kBadProxyPath = "a proxied path looks like /proxy/<sandbox>/<port>/…";

// 64 << 20 is 67,108,864 bytes; the size is checked after each read, so the buffer can pass it by
// one read before the relay stops.
constexpr std::size_t kMaxRelay = 64u << 20;
// Used as a 120-second send and receive timeout on the app's socket, so an app that stays silent
// makes recv fail and the client gets 504.
constexpr int kIdleTimeoutMs = 120000;

// Each %d becomes the port, the first %s the sandbox id and any later %s the detail; other
// characters are copied as they are.
std::string fillPort(const char* fmt, int port, const std::string& id, const std::string& detail = "") {
  std::string out;
  int n = 0;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(port);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += n++ == 0 ? id : detail;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Content-Length is listed as well because both directions set it anew: the request from its body
// size, the answer through set_content.
bool hopByHop(const std::string& name) {
  static const char* const names[] = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                      "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
                                      "content-length"};
  std::string n = lower(name);
  for (const char* h : names) {
    if (n == h) return true;
  }
  return false;
}

// The "name=value" parts of a Cookie header, without the blanks before
// them; blank parts are left out.
std::vector<std::string> cookieParts(const std::string& header) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    pos = end + 1;
    std::size_t a = part.find_first_not_of(' ');
    if (a != std::string::npos) parts.push_back(part.substr(a));
  }
  return parts;
}

// The value of one cookie in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name) {
  for (const auto& part : cookieParts(header)) {
    std::size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return "";
}

// The Cookie header without our own cookie, which the app has no use for.
std::string cookiesWithout(const std::string& header, const std::string& name) {
  std::string out;
  for (const auto& part : cookieParts(header)) {
    if (part.rfind(name + "=", 0) == 0) continue;
    out += (out.empty() ? "" : "; ") + part;
  }
  return out;
}

// The raw query without our token parameter.
std::string queryWithout(const std::string& query, const std::string& param) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == param || part.rfind(param + "=", 0) == 0) {
      if (end == query.size()) break;
      continue;
    }
    out += (out.empty() ? "" : "&") + part;
    if (end == query.size()) break;
  }
  return out;
}

// Loops over partial sends; MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and an error or
// a zero-byte send returns false.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Upstream {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Decodes a chunked body; false when it is malformed.
bool unchunk(std::string_view in, std::string& out) {
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string sizeText(in.substr(0, eol));
    auto semi = sizeText.find(';');
    if (semi != std::string::npos) sizeText.resize(semi);
    char* end = nullptr;
    unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return false;
    in.remove_prefix(eol + 2);
    if (size == 0) return true;
    if (in.size() < size + 2) return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// Needs the whole head; in "HTTP/1.1 200 OK" the status is the three bytes from offset 9. Answers
// to HEAD and 1xx, 204 and 304 answers carry no body; otherwise a chunked body is decoded, a
// Content-Length body is cut to that length, and without either the body runs to the end of the
// data.
Expected<Upstream> parseUpstream(const std::string& raw, bool head) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return Error::plain("incomplete HTTP answer");
  Upstream up;
  std::string_view head_ = std::string_view(raw).substr(0, headEnd);
  auto eol = head_.find("\r\n");
  std::string_view statusLine = head_.substr(0, eol);
  if (statusLine.rfind("HTTP/", 0) != 0 || statusLine.size() < 12) return Error::plain("not an HTTP answer");
  up.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // atoi gives 0 for non-digits, so a garbled status is refused here.
  if (up.status < 100 || up.status > 999) return Error::plain("not an HTTP answer");
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head_.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string lname = lower(name);
    if (lname == "transfer-encoding" && lower(std::string(value)).find("chunked") != std::string::npos) chunked = true;
    // When Content-Length appears more than once, the last one counts.
    if (lname == "content-length") length = static_cast<std::size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
    up.headers.emplace_back(std::move(name), std::string(value));
  }
  std::string_view body = std::string_view(raw).substr(headEnd + 4);
  if (head || up.status == 204 || up.status == 304 || up.status < 200) return up;
  if (chunked) {
    if (!unchunk(body, up.body)) return Error::plain("malformed chunked body");
  } else if (length) {
    if (body.size() < *length) return Error::plain("the answer ended early");
    up.body = std::string(body.substr(0, *length));
  } else {
    up.body = std::string(body);
  }
  return up;
}

void forward(Sandbox& sb, int port, const std::string& pathAndQuery, const httplib::Request& req,
             httplib::Response& res) {
  auto conn = sb.jail->connectTcp(port);
  if (!conn.ok()) {
    // The error's status carries the connect errno, so a refused connection gets the hint to start
    // the app and anything else the generic message.
    if (conn.error().status == ECONNREFUSED) {
      replyError(res, 502, fillPort(kNothingListening, port, sb.id));
    } else {
      replyError(res, 502, fillPort(kUpstreamFailed, port, sb.id, conn.error().text));
    }
    return;
  }
  Fd fd(*conn);
  timeval tv{kIdleTimeoutMs / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string out = req.method + " " + pathAndQuery + " HTTP/1.1\r\n";
  // The app sees a loopback Host; the client's Host goes on as X-Forwarded-Host, and the path
  // prefix the app is mounted under as X-Forwarded-Prefix.
  out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : req.headers) {
    std::string l = lower(name);
    // Our own credentials and the transport's headers stay here; the
    // answer is relayed as the app encodes it, so ask for no encoding.
    if (hopByHop(name) || l == "host" || l == "x-qel-token" || l == "x-api-key" || l == "accept-encoding" ||
        l == "expect" || l == "remote_addr" || l == "remote_port" || l == "local_addr" || l == "local_port") {
      continue;
    }
    if (l == "cookie") {
      std::string rest = cookiesWithout(value, kTokenCookie);
      if (!rest.empty()) out += "Cookie: " + rest + "\r\n";
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "X-Forwarded-Host: " + req.get_header_value("Host") + "\r\n";
  out += "X-Forwarded-Prefix: /proxy/" + sb.id + "/" + std::to_string(port) + "\r\n";
  // Asking the app to close after its answer lets the read loop below take end of file as the end
  // of the answer.
  out += "Connection: close\r\n";
  // POST, PUT and PATCH always carry a length, even 0, since the client's Transfer-Encoding is
  // dropped and the body is framed only by this header.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += req.body;
  if (!sendAll(fd.get(), out)) {
    replyError(res, 502, fillPort(kUpstreamFailed, port, sb.id, std::strerror(errno)));
    return;
  }

  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout surfaces here as an error and is answered with 504.
    if (n < 0) {
      replyError(res, 504, fillPort(kUpstreamFailed, port, sb.id, std::strerror(errno)));
      return;
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (raw.size() > kMaxRelay) {
      replyError(res, 502, kUpstreamTooLarge);
      return;
    }
  }
  auto up = parseUpstream(raw, req.method == "HEAD");
  if (!up.ok()) {
    replyError(res, 502, fillPort(kUpstreamFailed, port, sb.id, up.error().text));
    return;
  }
  res.status = up->status;
  std::string contentType;
  for (const auto& [name, value] : up->headers) {
    // Content-Type is held back because set_content takes it as an argument; without one the body
    // goes out as application/octet-stream.
    if (hopByHop(name)) continue;
    if (lower(name) == "content-type") {
      contentType = value;
      continue;
    }
    res.headers.emplace(name, value);
  }
  if (contentType.empty()) contentType = "application/octet-stream";
  res.set_content(std::move(up->body), contentType.c_str());
}

// The pattern allows up to five digits, so ports such as 0 or 70000 are refused here with 400.
void handle(SandboxRegistry& sandboxes, const httplib::Request& req, httplib::Response& res) {
  // /proxy/<id>/<port>[/rest]; the rest and the query are forwarded as the
  // client wrote them, so they come from the raw target.
  const std::string id = req.matches[1];
  const std::string portText = req.matches[2];
  int port = std::atoi(portText.c_str());
  if (port < 1 || port > 65535) {
    replyError(res, 400, kBadProxyPath);
    return;
  }
  std::string prefix = std::string(kProxyPrefix) + id + "/" + portText;
  std::string target = req.target;
  // The raw target has to begin with exactly the text the pattern matched; a target spelled
  // differently is refused with 400.
  if (target.rfind(prefix, 0) != 0) {
    replyError(res, 400, kBadProxyPath);
    return;
  }
  // For a target of <prefix>sb_ab12/8080/api/x?y=1, rest becomes "/api/x" and query "y=1".
  std::string rest = target.substr(prefix.size());
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }

  auto sb = sandboxes.get(id);
  if (!sb.ok()) {
    replyFailure(res, sb.error());
    return;
  }
  // Absent when this port has no token, in which case any token offered is refused with 403.
  auto expected = (*sb)->findPortToken(port);

  // Opening url_with_token: check it, keep it as a cookie, show the app.
  std::string fromQuery = req.has_param(kTokenParam) ? req.get_param_value(kTokenParam) : "";
  // A token in the query is checked, answered with a 303 to the same path without the token
  // parameter, and stored in a cookie limited to this sandbox and port's path; HttpOnly keeps page
  // scripts from reading it.
  if (!fromQuery.empty()) {
    if (!expected || !sameSecret(fromQuery, *expected)) {
      replyError(res, 403, kBadToken);
      return;
    }
    std::string clean = queryWithout(query, kTokenParam);
    std::string location = prefix + (rest.empty() ? "/" : rest) + (clean.empty() ? "" : "?" + clean);
    res.status = 303;
    res.set_header("Location", location);
    res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + fromQuery + "; Path=" + prefix +
                                     "; HttpOnly; SameSite=Lax");
    return;
  }

  // The header takes precedence over the cookie; no token at all is 401, a wrong one 403.
  std::string given = req.get_header_value(kTokenHeader);
  if (given.empty()) given = cookieValue(req.get_header_value("Cookie"), kTokenCookie);
  if (given.empty()) {
    replyError(res, 401, kNoToken);
    return;
  }
  if (!expected || !sameSecret(given, *expected)) {
    replyError(res, 403, kBadToken);
    return;
  }
  // A bare /proxy/<id>/<port> is forwarded as "/".
  if (rest.empty()) rest = "/";
  forward(**sb, port, rest + (query.empty() ? "" : "?" + query), req, res);
}

}  // namespace

PortUrl publishPort(Sandbox& sb, int port, const std::string& publicBase) {
  PortUrl u;
  u.sandboxId = sb.id;
  u.port = port;
  u.token = sb.portToken(port);
  u.url = publicBase + kProxyPrefix + sb.id + "/" + std::to_string(port) + "/";
  u.urlWithToken = u.url + "?" + kTokenParam + "=" + u.token;
  std::string host = publicBase;
  if (auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  u.host = host;
  return u;
}

void installProxy(httplib::Server& server, SandboxRegistry& sandboxes) {
  // The id must be "sb_" followed by letters or digits, and the port one to five digits; the
  // optional rest is not used because handle reads the raw target.
  const std::string pattern = std::string(kProxyPrefix) + "(sb_[A-Za-z0-9]+)/([0-9]{1,5})(/.*)?";
  // The registry is captured by reference, so it has to outlive the server.
  auto h = [&sandboxes](const httplib::Request& req, httplib::Response& res) { handle(sandboxes, req, res); };
  server.Get(pattern, h);
  server.Post(pattern, h);
  server.Put(pattern, h);
  server.Patch(pattern, h);
  server.Delete(pattern, h);
  server.Options(pattern, h);
}

}  // namespace zz::local
