// A minimal keep-alive HTTP/1.1 server on loopback for the benchmarks: one
// thread per connection, each request read whole (body included) and then
// answered with the bytes the caller's function returns for its head.
// Small enough that the cost of the program measured against it shows.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zz::bench {

class LoopbackHttp {
 public:
  // Gets the request line and headers; returns the whole reply to send. It
  // may block (to hold a request), since each connection has its thread.
  using Answer = std::function<const std::string&(std::string_view head)>;

  explicit LoopbackHttp(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4096);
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
      std::thread([this, c] { serve(c); }).detach();
    }
  }

  void serve(int c) {
    std::string buf;
    // Large reads: the write_file benchmark sends tens of megabytes.
    std::vector<char> chunk(1 << 20);
    auto readMore = [&] {
      ssize_t n = read(c, chunk.data(), chunk.size());
      if (n <= 0) return false;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!readMore()) break;
        continue;
      }
      std::size_t bodyLen = 0;
      for (std::size_t p = buf.find("\r\n"); p < end; p = buf.find("\r\n", p + 2)) {
        if (strncasecmp(buf.c_str() + p + 2, "content-length:", 15) == 0)
          bodyLen = std::strtoul(buf.c_str() + p + 17, nullptr, 10);
      }
      std::size_t total = end + 4 + bodyLen;
      bool whole = true;
      while (whole && buf.size() < total) whole = readMore();
      if (!whole) break;
      const std::string& reply = answer_(std::string_view(buf).substr(0, end));
      buf.erase(0, total);
      if (write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    close(c);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zz::bench
