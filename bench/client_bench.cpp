// Round trips of the service client against a fast local HTTP server,
// beside a plain libcurl loop doing the same requests: the floor that any
// client on libcurl pays.  Run with 1, 32 and 64 requests in flight (one
// benchmark thread per request in flight).
//
//   build/bench/bench_client_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/client.h"
#include "support/loopback_http.h"

namespace {

// Answers every request with a fixed small JSON reply.
zz::bench::LoopbackHttp* server = nullptr;

const std::string& sandboxReply(std::string_view) {
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
      "{\"id\":\"sb_1\",\"state\":\"ok\"}\n";
  return reply;
}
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
  server = new zz::bench::LoopbackHttp(sandboxReply);
  api = zz::client::Client::New(server->url(), "bench-key");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  api.reset();
  return 0;
}
