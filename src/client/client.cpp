/*
 * Builds every sandbox-service request on do_, which appends the path and encoded query to the
 * base URL and sends it through the HttpEngine. It turns transport failures and replies with
 * status 300 or above into Errors with fixed texts. Typed operations wrap do_ through doJSON or
 * into, which parse a JSON body with decodeRecord or decodeList; an empty body leaves the result
 * default-constructed. JobJSON instead returns the reply's JSON text unparsed, only checked and
 * stripped of surrounding white space.
 */
#include "client/client.h"

#include <string>

#include "client/http.h"
#include "json/json.h"
#include "json/raw.h"
#include "json/reader.h"
#include "util/url.h"

namespace zz::client {

const char* const kReplyTooLargeText = "odpověď je příliš velká";

namespace {

// The two client errors whose texts the assistant may see; %s, %d and %w
// are filled in order.
constexpr std::string_view kApiErrorFormat = "HTTP %d: %s";
constexpr std::string_view kUnreachableFormat = "dororudazov nedostupný (%s): %w";

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Replaces each % and the character after it with the next argument, whatever that letter is; once
// the arguments run out, later % signs are copied as they are. Example: "HTTP %d: %s" with {"404",
// "not found"} gives "HTTP 404: not found".
std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The length of the UTF-8 white space character at the start of s, or 0.
// White space is what Unicode calls it, so that a body padded with a
// no-break space or a line separator is trimmed like one padded with blanks.
std::size_t spaceAt(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  // The ASCII blank plus tab, line feed, vertical tab, form feed and carriage return, which are
  // codes 9 to 13.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0 in their two-byte UTF-8 form.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    // The code point is computed before the byte pattern is checked, and it counts only when the
    // next line confirms a three-byte sequence. Example: E2 80 A8 gives 0x2000 | 0 | 0x28 =
    // 0x2028.
    unsigned cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

// The length of the white space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes. A match counts only when spaceAt consumes exactly those n
  // bytes, so a lone trailing continuation byte such as A0 is not taken for a space.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t len = spaceAt(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s)) s.remove_suffix(n);
  return s;
}

// The message of a failed reply: the "error" member when the body is a JSON
// object whose "error" is a non-empty text, the trimmed body otherwise.
std::string apiMessage(std::string_view body) {
  if (Expected<json::Value> v = json::parse(body); v.ok()) {
    std::string msg;
    json::Reader r(*v, "error reply");
    r.text("error", msg);
    if (r.status().ok() && !msg.empty()) return msg;
  }
  // Example: a plain-text body "  Not Found\n" gives "Not Found".
  return std::string(trimSpace(body));
}

// Parses the whole body as one JSON value and hands it to the decode overload for T; a parse
// failure is returned as it is.
template <class T>
Status decodeRecord(std::string_view body, T& out) {
  Expected<json::Value> v = json::parse(body);
  if (!v) return v.error();
  return decode(*v, out);
}

template <class T>
Status decodeList(std::string_view body, std::vector<T>& out) {
  Expected<json::Value> v = json::parse(body);
  if (!v) return v.error();
  return json::readList<T>(*v, out, decode);
}

// The reply of a request decoded into T; an empty body leaves T empty.
template <class T>
Expected<T> into(Expected<std::string> body, Status (*decodeBody)(std::string_view, T&)) {
  if (!body) return body.error();
  T out{};
  if (!body->empty()) {
    Status s = decodeBody(*body, out);
    if (!s) return s.error();
  }
  return out;
}

// Used by operations whose reply body is ignored: only a failure, if any, is passed on.
Status done(Expected<std::string> body) {
  if (!body) return body.error();
  return okStatus();
}

// The id goes through util::escapeSegment and rest is appended as given. Example: id "abc" with
// "/exec" gives "/v1/sandboxes/abc/exec".
std::string sandboxPath(std::string_view id, std::string_view rest = {}) {
  return "/v1/sandboxes/" + util::escapeSegment(id) + std::string(rest);
}

}  // namespace

// The constructor is private, so make_shared cannot reach it and New is the only way to build a
// Client.
std::shared_ptr<Client> Client::New(std::string baseURL, std::string apiKey) {
  return std::shared_ptr<Client>(new Client(std::move(baseURL), std::move(apiKey)));
}

Client::Client(std::string baseURL, std::string apiKey)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      http_(std::make_unique<HttpEngine>(ProxyEnv::fromEnvironment(), kMaxReply)) {}

Client::~Client() = default;

// baseURL_ and path are joined by plain concatenation, so a base ending in "/" produces a double
// slash.
Expected<std::string> Client::do_(std::string_view method, std::string_view path, const Query& query,
                                  std::optional<std::string_view> body,
                                  std::optional<std::string_view> contentType) {
  HttpRequest req;
  req.method = method;
  req.url = baseURL_;
  req.url += path;
  if (!query.empty()) {
    req.url += '?';
    req.url += util::encodeQuery(query);
  }
  req.body = body;
  req.contentType = contentType;
  req.apiKey = apiKey_;

  Expected<HttpReply> reply = http_->roundTrip(req);
  if (!reply) {
    Error e = std::move(reply.error());
    // Only ReplyTooLarge and Unreachable get a new text. ReplyTooLarge drops the engine's text,
    // while Unreachable keeps it as the cause after the base URL.
    switch (e.kind) {
      case Error::Kind::ReplyTooLarge:
        e.text = kReplyTooLargeText;
        return e;
      case Error::Kind::Unreachable:
        e.text = fill(kUnreachableFormat, {baseURL_, e.text});
        return e;
      default:
        return e;
    }
  }
  // Any status of 300 or above becomes an Api error, including a 3xx the engine did not follow.
  // Example: 404 with body {"error":"no such sandbox"} gives the text "HTTP 404: no such sandbox".
  if (reply->status >= 300) {
    Error e;
    e.kind = Error::Kind::Api;
    e.status = reply->status;
    e.message = apiMessage(reply->body);
    e.text = fill(kApiErrorFormat, {std::to_string(e.status), e.message});
    return e;
  }
  return std::move(reply->body);
}

template <class T>
Expected<T> Client::doJSON(std::string_view method, std::string_view path,
                           std::optional<std::string_view> jsonBody, Status (*decodeBody)(std::string_view, T&)) {
  // Content-Type application/json is sent only when there is a body.
  std::optional<std::string_view> type;
  if (jsonBody) type = kJsonType;
  return into(do_(method, path, {}, jsonBody, type), decodeBody);
}

Expected<std::string> Client::JobJSON(std::string_view method, std::string_view path,
                                      std::optional<std::string_view> jsonBody) {
  std::optional<std::string_view> type;
  if (jsonBody) type = kJsonType;
  Expected<std::string> body = do_(method, path, {}, jsonBody, type);
  // A failed request or an empty body is passed on unchanged.
  if (!body || body->empty()) return body;
  if (!json::valid(*body)) {
    // Parsing again gives the parser's own message for the rejected body; the plain error covers a
    // body that parse accepts but valid does not.
    Expected<json::Value> v = json::parse(*body);
    if (!v) return v.error();
    return Error::plain("invalid JSON reply");
  }
  // The value's own text, without the white space around it.
  std::string_view text = *body;
  // Only the four JSON white space characters are stripped here, unlike trimSpace above.
  auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isWs(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWs(text.back())) text.remove_suffix(1);
  // When nothing was stripped, the original string is returned instead of a copy.
  if (text.size() == body->size()) return body;
  return std::string(text);
}

Expected<std::string> Client::Raw(std::string_view path) {
  return do_("GET", path, {}, std::nullopt, std::nullopt);
}

Expected<Sandbox> Client::Create(const CreateReq& req) {
  std::string body = encode(req);
  return doJSON<Sandbox>("POST", "/v1/sandboxes", body, decodeRecord<Sandbox>);
}

Expected<std::vector<Sandbox>> Client::List() {
  return doJSON<std::vector<Sandbox>>("GET", "/v1/sandboxes", std::nullopt, decodeList<Sandbox>);
}

Expected<std::vector<Template>> Client::Templates() {
  return doJSON<std::vector<Template>>("GET", "/v1/templates", std::nullopt, decodeList<Template>);
}

Status Client::Kill(std::string_view id) {
  return done(do_("DELETE", sandboxPath(id), {}, std::nullopt, std::nullopt));
}

Expected<Sandbox> Client::SetTimeout(std::string_view id, std::int64_t seconds) {
  json::Writer w;
  // The body is a one-member object whose timeout_s holds seconds.
  w.beginObject().key("timeout_s").integer(seconds).endObject();
  std::string body = w.take();
  return doJSON<Sandbox>("POST", sandboxPath(id, "/timeout"), body, decodeRecord<Sandbox>);
}

Expected<PortURL> Client::PortURLOf(std::string_view id, std::int64_t port) {
  // This call uses do_ directly because it needs a query string, and doJSON always passes an empty
  // one.
  return into(do_("GET", sandboxPath(id, "/url"), {{"port", std::to_string(port)}}, std::nullopt, std::nullopt),
              decodeRecord<PortURL>);
}

Expected<ExecResp> Client::Exec(std::string_view id, const ExecReq& req) {
  std::string body = encode(req);
  return doJSON<ExecResp>("POST", sandboxPath(id, "/exec"), body, decodeRecord<ExecResp>);
}

Status Client::WriteFile(std::string_view id, std::string_view path, std::string_view content) {
  // The content goes out as raw octets, not JSON, and the file's path travels in the query.
  return done(do_("PUT", sandboxPath(id, "/files"), {{"path", std::string(path)}}, content, kOctetStream));
}

Expected<std::string> Client::ReadFile(std::string_view id, std::string_view path) {
  return do_("GET", sandboxPath(id, "/files"), {{"path", std::string(path)}}, std::nullopt, std::nullopt);
}

Expected<std::vector<Entry>> Client::Ls(std::string_view id, std::string_view path) {
  return into(do_("GET", sandboxPath(id, "/ls"), {{"path", std::string(path)}}, std::nullopt, std::nullopt),
              decodeList<Entry>);
}

// The request text is sent as given, without checks here; only the reply is checked, by JobJSON.
Expected<std::string> Client::SubmitJob(std::string_view jobRequestJson) {
  return JobJSON("POST", "/v1/jobs", jobRequestJson);
}

}  // namespace zz::client
