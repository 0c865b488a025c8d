#include "util/base64.h"

#include <array>
#include <cstdint>

namespace zz::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}
constexpr auto kDecode = makeDecodeMap();

// Two output characters per 12 input bits: halves the table look-ups of
// the encoder, which runs over payloads of tens of megabytes.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = makePairs();

Error illegalAt(std::size_t offset) {
  return Error::plain("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// One group of up to four characters starting at si, line breaks skipped.
// Returns false with err set on malformed input; on success si points past
// the group (and past any padding and trailing line breaks) and the bytes
// are written to dst, n counting them.  The offsets reported are those of the usual strict decoder,
// which is what callers compare against.
bool decodeGroup(std::string_view src, std::size_t& si, char* dst, std::size_t& n, Error& err) {
  std::uint8_t d[4] = {0, 0, 0, 0};
  std::size_t len = 4;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return true;
      err = illegalAt(si - j);
      return false;
    }
    const char in = src[si++];
    const std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      d[j] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=') {
      err = illegalAt(si - 1);
      return false;
    }
    // Padding: only after two or three characters of the group.
    if (j < 2) {
      err = illegalAt(si - 1);
      return false;
    }
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) {
        err = illegalAt(src.size());
        return false;
      }
      if (src[si] != '=') {
        err = illegalAt(si - 1);
        return false;
      }
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) {
      // Data after the padding.  The group itself still counts, as with
      // the strict decoder, but the whole decode fails anyway.
      err = illegalAt(si);
      return false;
    }
    len = j;
    break;
  }
  const std::uint32_t val = (std::uint32_t{d[0]} << 18) | (std::uint32_t{d[1]} << 12) |
                            (std::uint32_t{d[2]} << 6) | d[3];
  dst[n++] = static_cast<char>(val >> 16);
  if (len >= 3) dst[n++] = static_cast<char>(val >> 8);
  if (len == 4) dst[n++] = static_cast<char>(val);
  return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const auto& hi = kPairs[v >> 12];
    const auto& lo = kPairs[v & 0xFFF];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
    o += 4;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::size_t base64DecodedMax(std::size_t textSize) {
  // Every group of four characters gives at most three bytes; a last short
  // group still writes whole bytes, so leave room for one more group.
  return textSize / 4 * 3 + 3;
}

Expected<std::size_t> base64DecodeInto(std::string_view text, char* dst) {
  std::size_t n = 0;
  std::size_t si = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (si < text.size()) {
    // Fast path: four alphabet characters in a row (valid values are < 64).
    if (text.size() - si >= 4) {
      const std::uint8_t a = kDecode[p[si]], b = kDecode[p[si + 1]], c = kDecode[p[si + 2]],
                         d = kDecode[p[si + 3]];
      if (((a | b | c | d) & 0xC0) == 0) {
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[n] = static_cast<char>(v >> 16);
        dst[n + 1] = static_cast<char>(v >> 8);
        dst[n + 2] = static_cast<char>(v);
        n += 3;
        si += 4;
        continue;
      }
    }
    Error err;
    if (!decodeGroup(text, si, dst, n, err)) return err;
  }
  return n;
}

Expected<std::string> base64Decode(std::string_view text) {
  std::string out(base64DecodedMax(text.size()), '\0');
  auto n = base64DecodeInto(text, out.data());
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace zz::util
