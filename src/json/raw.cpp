#include "json/raw.h"

#include <cstdint>
#include <cstring>

#include "json/depth.h"
#include "json/json.h"
#include "util/utf8_seq.h"

namespace zz::json {
namespace {

constexpr std::size_t kFail = std::string_view::npos;

enum class Tok { Open, Close, Comma, Colon, Key, String, Scalar };

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// 0x80 in every byte of w that is zero, 0 in every other byte.
inline std::uint64_t zeroBytes(std::uint64_t w) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((w & kLows) + kLows) | w | kLows);
}

// Whether one of the eight bytes of w is a quote, a backslash or a control
// character: the bytes a string scan has to look at one by one.
inline bool hasStringStop(std::uint64_t w) {
  std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // some byte < 0x20
  return (zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | control) != 0;
}

// The end of the string token that starts with the quote at i, or kFail.
// Any byte from 0x20 up, valid UTF-8 or not, may stand in a string; the
// reader repairs the bad ones later.
std::size_t scanString(std::string_view s, std::size_t i) {
  const char* p = s.data();
  std::size_t n = s.size();
  ++i;
  while (i < n) {
    // Texts of megabytes (file contents) are almost all plain bytes: pass
    // over those eight at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (hasStringStop(w)) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kFail;
    if (c == '\\') {
      if (i + 1 >= n) return kFail;
      char e = p[i + 1];
      if (e == 'u') {
        if (i + 6 > n || !isHexDigit(p[i + 2]) || !isHexDigit(p[i + 3]) || !isHexDigit(p[i + 4]) ||
            !isHexDigit(p[i + 5]))
          return kFail;
        i += 6;
        continue;
      }
      if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return kFail;
      i += 2;
      continue;
    }
    ++i;
  }
  return kFail;
}

std::size_t scanNumber(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return kFail;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return kFail;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return kFail;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return kFail;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i;
}

std::size_t scanLiteral(std::string_view s, std::size_t i) {
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
    if (s.substr(i, lit.size()) == lit) return i + lit.size();
  return kFail;
}

// Where and why a walk stopped.
struct Fault {
  std::size_t at = 0;
  bool tooDeep = false;  // an opener past the nesting limit, not a bad byte
};

// Walks the one JSON value that starts at i (after white space) and feeds
// its tokens to sink.token(kind, text).  Iterative, so the nesting limit and
// not the stack bounds how deep a hostile text may go.  Returns the end of
// the value, or kFail with *err describing the fault.
template <class Sink>
std::size_t walkValue(std::string_view s, std::size_t i, std::size_t depth, Sink& sink, Fault* err) {
  enum Expect { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };
  std::string stack;  // '{' or '[' per open container
  Expect expect = Value;
  const std::size_t n = s.size();
  auto fail = [&](std::size_t at, bool tooDeep = false) {
    if (err) *err = Fault{at, tooDeep};
    return kFail;
  };
  while (true) {
    i = skipSpace(s, i);
    if (i >= n) return fail(i);
    char c = s[i];
    bool closed = false;
    switch (expect) {
      case ValueOrClose:
        if (c == ']') {
          closed = true;
          break;
        }
        [[fallthrough]];
      case Value: {
        if (c == '{' || c == '[') {
          if (depth + stack.size() >= kMaxDepth) return fail(i, true);
          stack += c;
          sink.token(Tok::Open, s.substr(i, 1));
          ++i;
          expect = c == '{' ? KeyOrClose : ValueOrClose;
          continue;
        }
        std::size_t e;
        Tok kind = Tok::Scalar;
        if (c == '"') {
          e = scanString(s, i);
          kind = Tok::String;
        } else if (c == '-' || isDigit(c)) {
          e = scanNumber(s, i);
        } else {
          e = scanLiteral(s, i);
        }
        if (e == kFail) return fail(i);
        sink.token(kind, s.substr(i, e - i));
        i = e;
        if (stack.empty()) return i;
        expect = CommaOrClose;
        continue;
      }
      case KeyOrClose:
        if (c == '}') {
          closed = true;
          break;
        }
        [[fallthrough]];
      case Key: {
        if (c != '"') return fail(i);
        std::size_t e = scanString(s, i);
        if (e == kFail) return fail(i);
        sink.token(Tok::Key, s.substr(i, e - i));
        i = e;
        expect = Colon;
        continue;
      }
      case Colon:
        if (c != ':') return fail(i);
        sink.token(Tok::Colon, s.substr(i, 1));
        ++i;
        expect = Value;
        continue;
      case CommaOrClose:
        if (c == ',') {
          sink.token(Tok::Comma, s.substr(i, 1));
          ++i;
          expect = stack.back() == '{' ? Key : Value;
          continue;
        }
        if (c != (stack.back() == '{' ? '}' : ']')) return fail(i);
        closed = true;
        break;
    }
    if (closed) {
      stack.pop_back();
      sink.token(Tok::Close, s.substr(i, 1));
      ++i;
      if (stack.empty()) return i;
      expect = CommaOrClose;
    }
  }
}

struct NullSink {
  void token(Tok, std::string_view) {}
};

// A string token with the writer's escaping of "<", ">", "&", U+2028 and
// U+2029 and invalid UTF-8 as U+FFFD; everything else copied.
void appendCompactString(std::string& out, std::string_view t) {
  auto p = reinterpret_cast<const unsigned char*>(t.data());
  std::size_t n = t.size(), start = 0, i = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        out.append(t.data() + start, i - start);
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        start = ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t len = util::utf8SeqLen(p + i, n - i);
    if (len == 0) {
      out.append(t.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(t.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(t.data() + start, n - start);
}

struct CompactSink {
  std::string& out;
  void token(Tok k, std::string_view t) {
    if (k == Tok::String || k == Tok::Key)
      appendCompactString(out, t);
    else
      out += t;
  }
};

// Lays a value out one member or element per line, one space per level.
// An opening bracket delays its line break until something other than the
// closing bracket follows, so empty containers stay {} and [].
struct IndentSink {
  std::string& out;
  std::size_t depth = 0;
  bool needIndent = false;

  void newline() {
    out += '\n';
    out.append(depth, ' ');
  }
  void token(Tok k, std::string_view t) {
    if (needIndent && k != Tok::Close) {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (k) {
      case Tok::Open:
        out += t;
        needIndent = true;
        break;
      case Tok::Comma:
        out += ',';
        newline();
        break;
      case Tok::Colon:
        out += ": ";
        break;
      case Tok::Close:
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline();
        }
        out += t;
        break;
      default:
        out += t;
    }
  }
};

// Checks that only white space follows a value ending at i.
bool onlySpaceFrom(std::string_view s, std::size_t i) { return skipSpace(s, i) == s.size(); }

void appendRune(std::string& out, unsigned r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

unsigned hexValue(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    v |= isDigit(c) ? unsigned(c - '0') : (c >= 'a' ? unsigned(c - 'a' + 10) : unsigned(c - 'A' + 10));
  }
  return v;
}

// Decodes a scanned string token (quotes included) under the reading rules:
// an escaped surrogate that is not half of a pair and every invalid UTF-8
// byte become U+FFFD.
std::string decodeString(std::string_view tok) {
  std::string_view s = tok.substr(1, tok.size() - 2);
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      char e = s[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += e;  // " \ /
        }
        i += 2;
        continue;
      }
      unsigned r = hexValue(s, i + 2);
      i += 6;
      if (r >= 0xD800 && r <= 0xDFFF) {
        unsigned lo = 0;
        if (r < 0xDC00 && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u' &&
            (lo = hexValue(s, i + 2)) >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;
        }
      }
      appendRune(out, r);
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t len = util::utf8SeqLen(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string offsetText(std::size_t at) { return "invalid character at offset " + std::to_string(at); }

// What a failed walk of text says about itself.
std::string faultText(std::string_view text, const Fault& f) {
  if (f.tooDeep) return detail::tooDeepText();
  if (f.at >= text.size()) return "unexpected end of JSON input";
  return offsetText(f.at);
}

// Appends the compacted value; false (out unchanged) when text is not one
// valid JSON value.
bool compactTo(std::string& out, std::string_view text) {
  std::size_t mark = out.size();
  CompactSink sink{out};
  std::size_t e = walkValue(text, skipSpace(text, 0), 0, sink, nullptr);
  if (e == kFail || !onlySpaceFrom(text, e)) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace

bool valid(std::string_view text) {
  NullSink sink;
  std::size_t e = walkValue(text, skipSpace(text, 0), 0, sink, nullptr);
  return e != kFail && onlySpaceFrom(text, e);
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  compactTo(out, text);
  return out;
}

Expected<std::string> indent(std::string_view text) {
  // Check first: indented output grows with depth times size, and a text
  // that turns out to be invalid should not have cost that.
  NullSink check;
  Fault err;
  std::size_t e = walkValue(text, skipSpace(text, 0), 0, check, &err);
  if (e == kFail) return Error::plain(faultText(text, err));
  std::size_t end = skipSpace(text, e);
  if (end != text.size()) return Error::plain(offsetText(end));

  std::string out;
  out.reserve(text.size() + text.size() / 4);
  IndentSink sink{out};
  walkValue(text, skipSpace(text, 0), 0, sink, nullptr);
  out.append(text.substr(e));  // trailing white space stays
  return out;
}

std::optional<std::string_view> RawObject::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (equalFoldAscii(it->key, key)) return it->value;
  return std::nullopt;
}

Expected<RawObject> scanObject(std::string_view text) {
  RawObject obj;
  std::size_t i = skipSpace(text, 0);
  if (text.substr(i, 4) == "null" && onlySpaceFrom(text, i + 4)) {
    obj.isNull = true;
    return obj;
  }
  if (i >= text.size()) return Error::plain("unexpected end of JSON input");
  if (text[i] != '{') {
    NullSink check;
    Fault err;
    std::size_t e = walkValue(text, i, 0, check, &err);
    if (e != kFail && onlySpaceFrom(text, e)) return Error::plain("not a JSON object");
    // Too deep is worth saying; any other fault is reported where the
    // object should have begun.
    return Error::plain(err.tooDeep ? detail::tooDeepText() : offsetText(i));
  }
  ++i;
  i = skipSpace(text, i);
  auto bad = [&](std::size_t at) -> Error { return Error::plain(faultText(text, Fault{at, false})); };
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    NullSink sink;
    while (true) {
      if (i >= text.size() || text[i] != '"') return bad(i);
      std::size_t ke = scanString(text, i);
      if (ke == kFail) return bad(i);
      std::string key = decodeString(text.substr(i, ke - i));
      i = skipSpace(text, ke);
      if (i >= text.size() || text[i] != ':') return bad(i);
      i = skipSpace(text, i + 1);
      Fault err;
      std::size_t ve = walkValue(text, i, 1, sink, &err);
      if (ve == kFail) return Error::plain(faultText(text, err));
      obj.members.push_back(RawMember{std::move(key), text.substr(i, ve - i)});
      i = skipSpace(text, ve);
      if (i < text.size() && text[i] == ',') {
        i = skipSpace(text, i + 1);
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return bad(i);
    }
  }
  if (!onlySpaceFrom(text, i)) return bad(skipSpace(text, i));
  return obj;
}

namespace detail {

std::string tooDeepText() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

bool nestsTooDeep(std::string_view text) {
  // Only a text with more openers than the limit can nest too deep.  "["
  // and "{" differ in one bit only, so they are counted eight bytes at a
  // time as one character.
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t openers = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The eight one-bit marks summed into the top byte.
    openers += static_cast<std::size_t>(((zeroBytes((w | kOnes * 0x20) ^ (kOnes * '{')) >> 7) * kOnes) >> 56);
  }
  for (; i < n; ++i) openers += (p[i] == '[') | (p[i] == '{');
  if (openers <= kMaxDepth) return false;
  std::size_t depth = 0;
  for (i = 0; i < n; ++i) {
    char c = p[i];
    if (c == '"') {
      // Jump from quote to quote; a quote after an odd run of
      // backslashes is escaped and does not end the string.
      while (true) {
        const void* q = std::memchr(p + i + 1, '"', n - i - 1);
        if (!q) return false;
        i = static_cast<const char*>(q) - p;
        std::size_t k = i;
        while (p[k - 1] == '\\') --k;
        if ((i - k) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace detail

Writer& Writer::raw(std::string_view json) {
  separate();
  if (!compactTo(out_, json)) out_ += "null";  // absent or unusable: null
  return *this;
}

}  // namespace zz::json
