// Round trips of the service client against a fast local HTTP server,
// beside a plain libcurl loop doing the same requests: the floor that any
// client on libcurl pays.  Run with 1, 32 and 64 requests in flight (one
// benchmark thread per request in flight).
//
//   build/bench/bench_client_bench --benchmark_min_time=2
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/client.h"

namespace {

// A minimal HTTP/1.1 server: one thread per connection, keep-alive, a fixed
// small JSON reply.  Small enough that the client's own cost shows.
class FastServer {
 public:
  FastServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1024);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([c] { serve(c); }).detach();
    }
  }

  static void serve(int c) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
        "{\"id\":\"sb_1\",\"state\":\"ok\"}\n";
    std::string buf;
    char chunk[16384];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t bodyLen = 0;
      for (std::size_t p = buf.find("\r\n"); p < end; p = buf.find("\r\n", p + 2)) {
        if (strncasecmp(buf.c_str() + p + 2, "content-length:", 15) == 0)
          bodyLen = std::strtoul(buf.c_str() + p + 17, nullptr, 10);
      }
      std::size_t total = end + 4 + bodyLen;
      while (buf.size() < total) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) {
          close(c);
          return;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      buf.erase(0, total);
      if (write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
};

FastServer* server = nullptr;
std::shared_ptr<zz::client::Client> api;

size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// The floor: one easy handle per thread, reused, the same GET each time.
void BM_PlainCurl(benchmark::State& state) {
  CURL* h = curl_easy_init();
  std::string url = server->url() + "/v1/sandboxes/sb_1";
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: bench-key");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

// The same GET through the client (the raw routine under every request).
void BM_ClientRaw(benchmark::State& state) {
  for (auto _ : state) {
    auto r = api->Raw("/v1/sandboxes/sb_1");
    if (!r.ok()) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// A POST with a JSON body whose reply is decoded into a record.
void BM_ClientSetTimeout(benchmark::State& state) {
  for (auto _ : state) {
    auto r = api->SetTimeout("sb_1", 600);
    if (!r.ok()) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainCurl)->Threads(1)->Threads(32)->Threads(64)->UseRealTime();
BENCHMARK(BM_ClientRaw)->Threads(1)->Threads(32)->Threads(64)->UseRealTime();
BENCHMARK(BM_ClientSetTimeout)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  server = new FastServer();
  api = zz::client::Client::New(server->url(), "bench-key");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  api.reset();
  return 0;
}
