/*
 * Compares a given API key with the expected one without stopping early, and finds the service's
 * key. The key is the one given, else the one read from api_key under the data directory, else a
 * new random key. A new key is written to a temporary file and then renamed into place.
 */
#include "auth.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "util/random.h"

namespace zz::local {

bool sameSecret(std::string_view given, std::string_view expected) {
  // Every byte of the expected key is visited whatever the input, so the
  // time taken tells nothing about how much of a guess was right.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  // A length mismatch already sets diff, but the loop still runs over expected's full length. A
  // shorter guess is padded with zero bytes, so the number of steps never depends on given.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  // An empty expected key matches nothing, not even an empty guess.
  return diff == 0 && !expected.empty();
}

Expected<KeySource> resolveKey(const std::string& given, const std::string& dataDir) {
  KeySource src;
  src.path = dataDir + "/api_key";
  if (!given.empty()) {
    src.key = given;
    return src;
  }
  // O_NOFOLLOW makes the open fail when api_key is a symbolic link. Only ENOENT falls through to
  // generating a key; any other error is returned.
  int fd = open(src.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // At most 512 bytes are read. Trailing newlines, carriage returns and spaces are stripped, and
    // a file left empty leads to a fresh key that replaces it.
    std::string key = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (!key.empty()) {
      src.key = key;
      src.fromFile = true;
      return src;
    }
  } else if (errno != ENOENT) {
    return Error::plain("cannot read " + src.path + ": " + std::strerror(errno));
  }
  src.key = "dzl_" + util::randomHex(24);
  std::string tmp = src.path + ".tmp";
  // A .tmp left by an interrupted run is removed first, since O_EXCL would otherwise refuse to
  // create it.
  unlink(tmp.c_str());
  fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::plain("cannot store the API key in " + src.path + ": " + std::strerror(errno));
  std::string line = src.key + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  fchmod(fd, 0600);  // whatever the umask
  ok = close(fd) == 0 && ok;
  // The rename happens only after both write and close succeed, so api_key is never seen
  // half-written.
  if (!ok || rename(tmp.c_str(), src.path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Error::plain("cannot store the API key in " + src.path + ": " + std::strerror(errno));
  }
  src.generated = true;
  return src;
}

}  // namespace zz::local
