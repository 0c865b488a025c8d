/*
 * Fills n bytes from getrandom, falls back to /dev/urandom, aborts when neither delivers, then
 * spells each byte as two hex digits.
 */
#include "util/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zz::util {
namespace {

bool fillFromGetrandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is retried.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// For kernels without getrandom(2).
bool fillFromUrandom(unsigned char* p, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // End of file counts as failure just like a read error.
    if (got <= 0) {
      ::close(fd);
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string randomHex(std::size_t n) {
  // With n zero nothing is read and the result is empty.
  std::string bytes(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  if (!fillFromGetrandom(p, n) && !fillFromUrandom(p, n)) {
    // Guessable identifiers would be worse than stopping: there is no
    // weaker source to fall back on.
    std::fputs("no source of random bytes\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

}  // namespace zz::util
