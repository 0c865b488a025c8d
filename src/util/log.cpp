#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace zz::util {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void logLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);

  // The whole line goes out in one write so that lines of concurrent calls
  // never interleave, even with other writers on the same descriptor.
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  const std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zz::util
