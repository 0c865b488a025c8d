// The whole server measured from the outside, as a host sees it: the binary
// is started over pipes against a fast local HTTP server.
//
//  * run_command proxied to the server with 1 and 64 calls in flight, beside
//    a plain libcurl loop making the same POSTs with as many threads (the
//    floor any client on libcurl pays);
//  * 1 000 wait_jobs held open by the server: the binary's resident memory,
//    and how long a ping takes to be answered meanwhile;
//  * write_file with 48 MiB of base64 content: MB/s of content taken in.
//
// Measures and prints; asserts nothing.
//
//   build/bench/bench_proxy_bench   (ZZ_BENCH_CALLS=N changes the call count;
//                                    ZZ_BENCH_PROGRAM=path drives another build)
//
// run_command rounds alternate between the binary and plain libcurl and
// the medians are printed; write_file prints each of its three rounds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.h"
#include "util/base64.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string kExecReply =
    R"({"exit_code":0,"stdout":"hello\n","stderr":"","duration_ms":3,"timed_out":false,"truncated":false})";

// Waits (/v1/jobs/wait) are held until release(); everything else gets
// the exec reply at once.
class FastServer {
 public:
  FastServer() : http_([this](std::string_view head) -> const std::string& { return answer(head); }) {}
  std::string url() const { return http_.url(); }

  std::size_t held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string& answer(std::string_view head) {
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(kExecReply.size()) + "\r\n\r\n" + kExecReply;
    static const std::string waitReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"done\":true}";
    if (!head.starts_with("POST /v1/jobs/wait ")) return reply;
    std::unique_lock<std::mutex> lock(mu_);
    ++held_;
    cv_.wait(lock, [&] { return released_; });
    return waitReply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  bool released_ = false;
  zz::bench::LoopbackHttp http_;  // last: its threads call answer()
};

// The binary over pipes.  One reader thread takes response lines and hands
// each to the waiting caller by id (ids are plain integers here).
class Server {
 public:
  explicit Server(const std::string& url) {
    // ZZ_BENCH_PROGRAM drives another build of the server (to compare two).
    const char* other = getenv("ZZ_BENCH_PROGRAM");
    std::string bin = other && *other ? other : ZZ_BINARY, mcp = "mcp";
    std::string pathVar = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "");
    std::string urlVar = "ZOROZAVODO_URL=" + url, keyVar = "ZOROZAVODO_API_KEY=bench-key";
    char* argv[] = {bin.data(), mcp.data(), nullptr};
    char* envp[] = {pathVar.data(), urlVar.data(), keyVar.data(), nullptr};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(devNull, 2);  // one log line per call would only add noise
      execve(argv[0], argv, envp);
      _exit(127);
    }
    close(devNull);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Server() {
    close(in_);
    reader_.join();
    close(out_);
    waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    std::lock_guard<std::mutex> lock(writeMu_);
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  // Called on the reader thread with each response's id.
  void onResponse(std::function<void(long long)> f) { callback_ = std::move(f); }

  long rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }

 private:
  void readLoop() {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = read(out_, chunk.data(), chunk.size());
      if (n <= 0) return;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::size_t at = buf.find("\"id\":", start);
        long long id = at < nl ? std::strtoll(buf.c_str() + at + 5, nullptr, 10) : -1;
        if (callback_) callback_(id);
      }
      buf.erase(0, start);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::mutex writeMu_;
  std::thread reader_;
  std::function<void(long long)> callback_;
};

std::string runCommandLine(long long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"run_command","arguments":{"sandbox_id":"sb_1","command":"echo hello"}}})"
         "\n";
}

// Calls per second of run_command through the binary with `inFlight` calls
// always outstanding.
double proxiedRate(Server& srv, int inFlight, int calls) {
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  long long next = 1;
  srv.onResponse([&](long long) {
    long long id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++answered;
      if (answered == calls) cv.notify_all();
      if (next > calls) return;
      id = next++;
    }
    srv.send(runCommandLine(id));
  });
  auto t0 = Clock::now();
  std::vector<long long> first;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < inFlight && next <= calls; ++i) first.push_back(next++);
  }
  for (long long id : first) srv.send(runCommandLine(id));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return answered >= calls; });
  double rate = calls / secondsSince(t0);
  lock.unlock();
  srv.onResponse(nullptr);
  return rate;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same POSTs from a plain libcurl loop: one easy handle per thread.
double curlRate(const std::string& base, int threads, int calls) {
  std::atomic<int> left{calls};
  std::string url = base + "/v1/sandboxes/sb_1/exec";
  std::string body = R"({"cmd":"echo hello"})";
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: bench-key");
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      while (left.fetch_sub(1) > 0) {
        if (curl_easy_perform(h) != CURLE_OK) std::abort();
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : ts) t.join();
  return calls / secondsSince(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine is shared and its load swings within seconds, so proxied
// and plain rounds alternate and each round's ratio is taken against the
// plain round next to it; the medians are printed.
void proxyFigures(FastServer& fast, int calls) {
  constexpr int kRounds = 5;
  std::printf("%-44s %12s %12s %8s\n", "run_command, calls/s (median of 5 rounds)", "proxied", "libcurl",
              "ratio");
  for (int inFlight : {1, 64}) {
    Server srv(fast.url());
    proxiedRate(srv, inFlight, std::min(calls, 200));  // warm the pool and the caches
    curlRate(fast.url(), inFlight, std::min(calls, 200));
    std::vector<double> proxied, floor, ratio;
    for (int round = 0; round < kRounds; ++round) {
      proxied.push_back(proxiedRate(srv, inFlight, calls));
      // Each plain round starts its threads and connections afresh, so it
      // needs as many calls as the bench ever made to keep that cost small.
      floor.push_back(curlRate(fast.url(), inFlight, calls));
      ratio.push_back(floor.back() / proxied.back());
    }
    std::printf("%-44s %12.0f %12.0f %8.2f\n", (std::to_string(inFlight) + " in flight").c_str(), median(proxied),
                median(floor), median(ratio));
  }
}

void heldWaitFigures(FastServer& fast) {
  constexpr int kWaits = 1000;
  Server srv(fast.url());
  std::mutex mu;
  std::condition_variable cv;
  std::map<long long, Clock::time_point> answeredAt;
  srv.onResponse([&](long long id) {
    std::lock_guard<std::mutex> lock(mu);
    answeredAt[id] = Clock::now();
    cv.notify_all();
  });
  std::string all;
  for (int i = 1; i <= kWaits; ++i)
    all += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"wait_jobs","arguments":{"job_ids":["j"],"timeout_s":60}}})"
           "\n";
  srv.send(all);
  while (fast.held() < kWaits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss = srv.rssKiB();

  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    long long id = 100000 + i;
    auto t0 = Clock::now();
    srv.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n");
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return answeredAt.count(id) > 0; });
    ms.push_back(std::chrono::duration<double, std::milli>(answeredAt[id] - t0).count());
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("1000 wait_jobs held: RSS %.1f MB; ping median %.2f ms, p90 %.2f ms, max %.2f ms\n", rss / 1024.0,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  fast.release();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return answeredAt.size() >= kWaits + ms.size(); });
  }
  srv.onResponse(nullptr);
}

void writeFileFigures(FastServer& fast) {
  constexpr std::size_t kEncoded = 48u << 20;
  std::string raw(kEncoded / 4 * 3, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= raw.size(); i += 8) {
    auto v = rng();
    std::memcpy(raw.data() + i, &v, 8);
  }
  std::string content = zz::util::base64Encode(raw);
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_file","arguments":{"sandbox_id":"sb_1","path":"/root/blob","base64":true,"content":")" +
                     content + "\"}}}\n";
  Server srv(fast.url());
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  srv.onResponse([&](long long) {
    std::lock_guard<std::mutex> lock(mu);
    ++answered;
    cv.notify_all();
  });
  double best = 0;
  std::string rounds;
  for (int round = 1; round <= 3; ++round) {
    auto t0 = Clock::now();
    srv.send(line);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return answered >= round; });
    double s = secondsSince(t0);
    best = std::max(best, (content.size() / 1e6) / s);
    char took[32];
    std::snprintf(took, sizeof took, "%s%.2f s", round > 1 ? ", " : "", s);
    rounds += took;
  }
  // The first round also pays for the fake server's buffers and the first
  // huge pages; the later ones show the steady state.
  std::printf("write_file, %zu MiB base64 content: %.0f MB/s (best of 3 rounds: %s)\n", content.size() >> 20, best,
              rounds.c_str());
  srv.onResponse(nullptr);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int calls = 5000;
  if (const char* n = getenv("ZZ_BENCH_CALLS")) calls = std::max(100, std::atoi(n));
  FastServer fast;
  // ZZ_BENCH_ONLY=proxy, write or wait runs one part alone (for a profiler).
  std::string only = getenv("ZZ_BENCH_ONLY") ? getenv("ZZ_BENCH_ONLY") : "";
  if (only.empty() || only == "proxy") proxyFigures(fast, calls);
  if (only.empty() || only == "write") writeFileFigures(fast);
  if (only.empty() || only == "wait") heldWaitFigures(fast);
  return 0;
}
