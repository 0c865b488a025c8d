// A fake sandbox service on loopback for tests.
//
// It listens on 127.0.0.1 on a port the kernel picks, records every request
// it receives, and answers from a table of routes that each test fills.  A
// request that matches no route gets 404 with {"error":"no route: METHOD PATH"}.
// Routes may block (to test slow calls); the server runs each connection on
// a thread of its own, so a blocked route never holds up another request.
// A route that blocks must be released before the FakeService is destroyed:
// the destructor closes idle connections but waits for running handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zz::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent ("/v1/jobs/a%2Fb/logs?limit=5")
  std::string path;    // target before "?"
  std::string query;   // target after "?" ("" when none)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The connection the request came on: 1, 2, ... in order of acceptance,
  // so tests can count connections and see reuse.
  std::size_t connection = 0;
};

struct FakeReply {
  enum class Delivery {
    Whole,       // Content-Length and the whole body
    Chunked,     // Transfer-Encoding: chunked, the body in several chunks
    CutShort,    // Content-Length of the whole body, half of it, then the
                 // connection is closed
    Drop,        // the connection is closed before any reply is written
  };

  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // "" sends no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Location, ...)
  std::chrono::milliseconds delay{0};  // waited before answering
  Delivery delivery = Delivery::Whole;
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeService {
 public:
  FakeService();  // starts listening; url() is valid on return
  ~FakeService();  // stops the server and joins its threads
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;

  // Answers METHOD requests whose path (before any "?") equals `path`
  // exactly; a later registration for the same method and path replaces the
  // earlier one.
  void on(const std::string& method, const std::string& path, FakeHandler handler);
  // Shorthand for a fixed reply.
  void on(const std::string& method, const std::string& path, int status, std::string body);
  // Answers METHOD requests whose path starts with `prefix` (checked after
  // the exact routes, longest prefix first).
  void onPrefix(const std::string& method, const std::string& prefix, FakeHandler handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The last request with this method and path; fails the current test
  // (ADD_FAILURE) and returns an empty record when there is none.
  RecordedRequest last(const std::string& method, const std::string& path) const;
  // Blocks until `count` requests have arrived or the timeout passes;
  // returns whether they arrived.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();
  // Number of connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zz::test
