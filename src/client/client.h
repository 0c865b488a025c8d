// The sandbox service client.
//
// One Client per process, built at start-up and shared by every tool call.
// It is safe for concurrent use: requests from many threads share one pool
// of connections (see http.h).  Every operation is one HTTP request and
// returns its result or an Error; nothing is retried or logged here.
//
// Errors (util/expected.h):
//  * Kind::Api            status >= 300; message is the reply's "error"
//                         member or the trimmed body; text "HTTP %d: %s".
//  * Kind::Unreachable    no reply; text "dororudazov nedostupný (URL): cause".
//  * Kind::ReplyTooLarge  a reply body above kMaxReply bytes; text
//                         "odpověď je příliš velká".
//  * Kind::Plain          a reply that does not decode into its record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/records.h"
#include "util/expected.h"

namespace zz::client {

inline constexpr std::size_t kMaxReply = 16u << 20;  // 16 MiB

extern const char* const kReplyTooLargeText;  // "odpověď je příliš velká"

class HttpEngine;

using Query = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // New: base URL taken exactly as given (paths are appended to it as they
  // are) and the API key sent as X-API-Key with every request.
  static std::shared_ptr<Client> New(std::string baseURL, std::string apiKey);
  ~Client();

  const std::string& baseURL() const { return baseURL_; }

  // The request routine under every operation.  query, body and
  // contentType are optional (empty query: no "?"; no contentType: no
  // Content-Type header).  Returns the reply body.
  Expected<std::string> do_(std::string_view method, std::string_view path, const Query& query,
                            std::optional<std::string_view> body,
                            std::optional<std::string_view> contentType);

  // JSON body (already encoded with the writer) or none; the reply as raw
  // JSON text (empty for an empty body).  Fails with a decoding error when
  // the reply is not valid JSON.
  Expected<std::string> JobJSON(std::string_view method, std::string_view path,
                                std::optional<std::string_view> jsonBody);

  // GET without body and without decoding: the reply body as bytes.
  Expected<std::string> Raw(std::string_view path);

  // Sandbox operations.
  Expected<Sandbox> Create(const CreateReq& req);
  Expected<std::vector<Sandbox>> List();
  Expected<std::vector<Template>> Templates();
  Status Kill(std::string_view id);
  Expected<Sandbox> SetTimeout(std::string_view id, std::int64_t seconds);
  Expected<PortURL> PortURLOf(std::string_view id, std::int64_t port);
  Expected<ExecResp> Exec(std::string_view id, const ExecReq& req);
  Status WriteFile(std::string_view id, std::string_view path, std::string_view content);
  Expected<std::string> ReadFile(std::string_view id, std::string_view path);
  Expected<std::vector<Entry>> Ls(std::string_view id, std::string_view path);

  // Job submission: POST /v1/jobs with an encoded JobRequest; the raw reply.
  Expected<std::string> SubmitJob(std::string_view jobRequestJson);

 private:
  Client(std::string baseURL, std::string apiKey);
  // JSON request, reply decoded by decode (skipped for an empty body).
  template <class T>
  Expected<T> doJSON(std::string_view method, std::string_view path,
                     std::optional<std::string_view> jsonBody, Status (*decode)(std::string_view, T&));

  std::string baseURL_;
  std::string apiKey_;
  std::unique_ptr<HttpEngine> http_;
};

}  // namespace zz::client
