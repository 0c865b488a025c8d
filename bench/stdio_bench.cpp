// Round trips through the real binary over pipes, as a host sees them.
//
//   build/bench/bench_stdio_bench [count]
//
// Prints, for ping with 1 and 64 requests in flight and for tools/list, the
// requests per second and the p50/p99 latency; the time from start to the
// first initialize reply; and the resident memory of an idle server.
// Nothing is asserted: the figures go into the README.
//
// ZZ_BENCH_PROGRAM names another program to drive the same way; with
// build/bench/bench_line_echo it measures the floor that the pipes set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buf;  // bytes read but not yet split into lines

  static Server start() {
    int inPipe[2], outPipe[2];
    if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) std::abort();
    Server s;
    s.pid = ::fork();
    if (s.pid == 0) {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
      for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
      const char* program = std::getenv("ZZ_BENCH_PROGRAM");
      if (program == nullptr || *program == '\0') program = ZZ_BINARY;
      const char* argv[] = {program, "-key", "bench", "-url", "http://127.0.0.1:9", nullptr};
      ::execv(program, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    s.in = inPipe[1];
    s.out = outPipe[0];
    return s;
  }

  void stop() {
    ::close(in);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(out);
  }

  void send(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(in, p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The id of the next response line.
  long long nextId() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        long long id = -1;
        if (auto at = buf.find("\"id\":"); at != std::string::npos && at < nl) id = std::atoll(buf.c_str() + at + 5);
        buf.erase(0, nl + 1);
        return id;
      }
      char chunk[1 << 16];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  long rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
};

std::string request(long long id, const char* method) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n";
}

constexpr const char* kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sends `count` requests keeping `inFlight` outstanding; prints rate and
// latency percentiles.
void run(Server& s, const char* method, int inFlight, int count) {
  std::vector<Clock::time_point> sentAt(count + 1);
  std::vector<double> lat;
  lat.reserve(count);
  long long next = 1;
  auto begin = Clock::now();
  for (; next <= inFlight && next <= count; ++next) {
    sentAt[next] = Clock::now();
    s.send(request(next, method));
  }
  for (int done = 0; done < count; ++done) {
    long long id = s.nextId();
    auto now = Clock::now();
    lat.push_back(micros(now - sentAt[id]));
    if (next <= count) {
      sentAt[next] = Clock::now();
      s.send(request(next, method));
      ++next;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(lat.begin(), lat.end());
  std::printf("%-11s K=%-3d %8d requests  %9.0f req/s  p50 %7.1f us  p99 %7.1f us\n", method, inFlight, count,
              count / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;

  std::vector<double> startups;
  for (int k = 0; k < 20; ++k) {
    auto t0 = Clock::now();
    Server s = Server::start();
    s.send(kInitialize);
    s.nextId();
    startups.push_back(micros(Clock::now() - t0));
    s.stop();
  }
  std::sort(startups.begin(), startups.end());
  std::printf("start-up to first initialize reply: median %.2f ms, max %.2f ms (20 starts)\n",
              startups[startups.size() / 2] / 1000, startups.back() / 1000);

  Server s = Server::start();
  s.send(kInitialize);
  s.nextId();
  std::printf("idle RSS after initialize: %ld KiB\n", s.rssKiB());

  run(s, "ping", 1, count);
  run(s, "ping", 64, count * 10);
  run(s, "tools/list", 1, count / 10);
  std::printf("RSS after the runs: %ld KiB\n", s.rssKiB());
  s.stop();
  return 0;
}
