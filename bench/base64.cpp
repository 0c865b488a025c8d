// Base64 throughput on a 48 MiB payload (the largest file the tools move),
// with memcpy of the same size as the floor.  Prints figures; asserts nothing.
// Times are CPU time of this thread, so a busy machine skews them less.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/base64.h"

namespace {

template <class F>
double bestSeconds(int rounds, F body) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    body();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double d = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
    if (d < best) best = d;
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 48u << 20;
  std::string bytes(kSize, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string copy(kSize, '\0');
  std::string text;
  std::size_t sink = 0;

  const double tCopy = bestSeconds(5, [&] {
    std::memcpy(copy.data(), bytes.data(), kSize);
    sink += static_cast<unsigned char>(copy[kSize / 2]);
  });
  // A fresh buffer of the encoded size: the page faults every call pays.
  const double tAlloc = bestSeconds(5, [&] {
    std::string fresh((kSize + 2) / 3 * 4, '\0');
    sink += static_cast<unsigned char>(fresh[fresh.size() / 2]);
  });
  const double tEnc = bestSeconds(5, [&] {
    text = zz::util::base64Encode(bytes);
    sink += text.size();
  });
  const double tDec = bestSeconds(5, [&] {
    auto back = zz::util::base64Decode(text);
    sink += back.ok() ? back->size() : 0;
  });
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped.append(text, i, 76).push_back('\n');
  const double tDecWrapped = bestSeconds(5, [&] {
    auto back = zz::util::base64Decode(wrapped);
    sink += back.ok() ? back->size() : 0;
  });

  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("payload                     %.0f MiB\n", mib);
  std::printf("memcpy                      %8.1f ms  %8.0f MiB/s\n", tCopy * 1e3, mib / tCopy);
  std::printf("fresh 64 MiB buffer         %8.1f ms\n", tAlloc * 1e3);
  std::printf("base64Encode                %8.1f ms  %8.0f MiB/s (of input)\n", tEnc * 1e3, mib / tEnc);
  std::printf("base64Decode                %8.1f ms  %8.0f MiB/s (of output)\n", tDec * 1e3, mib / tDec);
  std::printf("base64Decode, 76-col lines  %8.1f ms  %8.0f MiB/s (of output)\n", tDecWrapped * 1e3,
              mib / tDecWrapped);
  return sink == 0;  // keeps the work observable
}
