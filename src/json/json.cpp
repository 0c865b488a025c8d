#include "json/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/depth.h"
#include "util/block.h"
#include "util/utf8.h"
#include "util/utf8_seq.h"

namespace zz::json {
namespace {

// ---------------------------------------------------------------------------
// Reading

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
    else v |= unsigned(c - 'A' + 10);
  }
  return v;
}

// The parser refuses an escaped surrogate that is not half of a pair, but
// senders do produce them and we read them as U+FFFD.  The replacement
// escape has the same length, so offsets in error texts stay true.
// Returns false when nothing needed rewriting (out untouched).
bool rewriteLoneSurrogates(std::string_view text, std::string& out) {
  const char* s = text.data();
  std::size_t n = text.size();
  bool changed = false;
  const void* hit;
  std::size_t i = 0;
  while (i < n && (hit = std::memchr(s + i, '\\', n - i)) != nullptr) {
    i = static_cast<const char*>(hit) - s;
    if (i + 1 >= n) break;
    if (s[i + 1] != 'u' || i + 6 > n || !isHex(s[i + 2]) || !isHex(s[i + 3]) || !isHex(s[i + 4]) ||
        !isHex(s[i + 5])) {
      i += 2;  // some other escape (or a syntax error the parser reports)
      continue;
    }
    unsigned u = hex4(s + i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 6;
      continue;
    }
    if (u < 0xDC00 && i + 12 <= n && s[i + 6] == '\\' && s[i + 7] == 'u' && isHex(s[i + 8]) &&
        isHex(s[i + 9]) && isHex(s[i + 10]) && isHex(s[i + 11])) {
      unsigned lo = hex4(s + i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!changed) {
      out.assign(text);
      changed = true;
    }
    std::memcpy(out.data() + i, "\\ufffd", 6);
    i += 6;
  }
  return changed;
}

// Reads a number text the parser has already checked for syntax.  The
// parser's own conversion is not always correctly rounded, and a value
// read back must be the double nearest to its text.
bool readDouble(std::string_view t, double& d) {
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc()) return true;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Too small rounds to zero; too large cannot be held.
  std::string copy(t);
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  d = v;
  return true;
}

// The storage of parsed values.  A tool argument or a reply can hold a text
// of many megabytes, and its string is the one large allocation of the
// tree; it comes from util::allocateBlock (huge pages) instead of malloc,
// whose fresh pages cost far more to touch than the copy into them.
class ParsedStorage final : public boost::json::memory_resource {
  void* do_allocate(std::size_t n, std::size_t) override {
    if (n < util::kLargeBlock) return ::operator new(n);
    void* p = util::allocateBlock(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    if (n < util::kLargeBlock) {
      ::operator delete(p);
      return;
    }
    util::freeBlock(p, n);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// Values may outlive any static object, so the storage is never destroyed.
boost::json::storage_ptr parsedStorage() {
  static ParsedStorage* storage = new ParsedStorage;
  return boost::json::storage_ptr(storage);
}

// Builds the document tree for the parser.  Unlike the library's own
// builder it converts numbers exactly, replaces invalid UTF-8 in texts, and
// lets a later duplicate key win in the later member's place, so that a
// lookup that walks the members in order sees the document order.
class Builder {
 public:
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit Builder(bool repair) : repair_(repair), sp_(parsedStorage()) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    marks_.push_back(vals_.size());
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    std::size_t m = marks_.back();
    marks_.pop_back();
    std::size_t k0 = keys_.size() - n;
    Object obj(n, sp_);
    for (std::size_t j = 0; j < n; ++j) {
      if (!obj.emplace(keyAt(k0 + j), std::move(vals_[m + j])).second) {
        // A failed emplace leaves its argument alone; hand back the values
        // taken so far (members 0..j-1, in order) and take the slow path.
        auto it = obj.begin();
        for (std::size_t i = 0; i < j; ++i, ++it) vals_[m + i] = std::move(it->value());
        obj = dedup(m, k0, n);
        break;
      }
    }
    keybuf_.resize(n ? keys_[k0].first : keybuf_.size());
    keys_.resize(k0);
    vals_.resize(m);
    vals_.emplace_back(std::move(obj));
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    marks_.push_back(vals_.size());
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    std::size_t m = marks_.back();
    marks_.pop_back();
    Array arr(sp_);
    arr.reserve(n);
    for (std::size_t j = 0; j < n; ++j) arr.emplace_back(std::move(vals_[m + j]));
    vals_.resize(m);
    vals_.emplace_back(std::move(arr));
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!keyOpen_) {
      keyStart_ = keybuf_.size();
      keyOpen_ = true;
    }
    keybuf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!keyOpen_) keyStart_ = keybuf_.size();
    keyOpen_ = false;
    keybuf_.append(s.data(), s.size());
    if (repair_) {
      std::string_view k(keybuf_.data() + keyStart_, keybuf_.size() - keyStart_);
      if (!util::validUtf8(k)) {
        std::string fixed = util::repairUtf8(k);
        keybuf_.resize(keyStart_);
        keybuf_ += fixed;
      }
    }
    keys_.emplace_back(keyStart_, keybuf_.size() - keyStart_);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    strbuf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    std::string_view t(s.data(), s.size());
    if (!strbuf_.empty()) {
      strbuf_.append(t);
      t = strbuf_;
    }
    if (repair_ && !util::validUtf8(t)) {
      std::string fixed = util::repairUtf8(t);
      vals_.emplace_back(boost::json::string_view(fixed.data(), fixed.size()), sp_);
    } else {
      vals_.emplace_back(boost::json::string_view(t.data(), t.size()), sp_);
    }
    strbuf_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    numbuf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
    // "-0" is the double minus zero, not the integer zero.
    if (i == 0 && (numbuf_.empty() ? (!s.empty() && s[0] == '-') : numbuf_[0] == '-'))
      vals_.emplace_back(-0.0, sp_);
    else
      vals_.emplace_back(i, sp_);
    numbuf_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    vals_.emplace_back(u, sp_);
    numbuf_.clear();
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    numbuf_.append(s.data(), s.size());
    double d = 0;
    if (!readDouble(numbuf_, d)) {
      badNumber_ = numbuf_;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    vals_.emplace_back(d, sp_);
    numbuf_.clear();
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    vals_.emplace_back(b, sp_);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    vals_.emplace_back(nullptr, sp_);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  Value take() { return vals_.empty() ? Value(sp_) : std::move(vals_.back()); }
  const std::string& badNumber() const { return badNumber_; }

 private:
  boost::json::string_view keyAt(std::size_t k) const {
    return boost::json::string_view(keybuf_.data() + keys_[k].first, keys_[k].second);
  }

  // Rare path: keep only the last member of each key, in document order.
  Object dedup(std::size_t m, std::size_t k0, std::size_t n) {
    std::vector<bool> keep(n, true);
    Object seen(n);  // only its key lookup is used
    for (std::size_t j = n; j-- > 0;) {
      if (!seen.emplace(keyAt(k0 + j), nullptr).second) keep[j] = false;
    }
    Object out(n, sp_);
    for (std::size_t j = 0; j < n; ++j)
      if (keep[j]) out.emplace(keyAt(k0 + j), std::move(vals_[m + j]));
    return out;
  }

  bool repair_;
  boost::json::storage_ptr sp_;
  std::vector<Value> vals_;
  std::vector<std::size_t> marks_;
  std::string keybuf_;
  std::vector<std::pair<std::size_t, std::size_t>> keys_;
  std::size_t keyStart_ = 0;
  bool keyOpen_ = false;
  std::string strbuf_;
  std::string numbuf_;
  std::string badNumber_;
};

std::string describe(const boost::json::error_code& ec, std::size_t offset, const Builder& b) {
  if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
  if (ec == boost::json::error::too_deep) return detail::tooDeepText();
  if (ec == boost::json::error::exponent_overflow && !b.badNumber().empty())
    return "number " + b.badNumber() + " is out of range";
  if (ec == boost::json::error::extra_data)
    return "invalid data after top-level value at offset " + std::to_string(offset);
  return ec.message() + " at offset " + std::to_string(offset);
}

// ---------------------------------------------------------------------------
// Writing

// What each ASCII byte needs inside a string: 0 copy, 1 short escape,
// 2 \u00XX.
constexpr std::array<unsigned char, 128> kEscapeClass = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  t['\n'] = 1;
  t['\r'] = 1;
  t['\t'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal digits that read back as d, and the decimal exponent
// of the first digit: 1234.5 gives "12345" and 3.
struct Shortest {
  bool negative = false;
  char digits[32];
  int ndigits = 0;
  int exp = 0;
};

Shortest shortest(double d) {
  Shortest r;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    r.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') r.digits[r.ndigits++] = *p;
  if (p < res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, r.exp);
  return r;
}

// Plain decimal notation of the shortest digits, padded with zeros (not
// with the double's exact expansion: 1.2345678901234567e+19 is written
// 12345678901234567000).
void appendPlain(std::string& out, const Shortest& s) {
  if (s.negative) out += '-';
  if (s.exp < 0) {
    out += "0.";
    out.append(std::size_t(-s.exp - 1), '0');
    out.append(s.digits, s.ndigits);
    return;
  }
  int intDigits = s.exp + 1;
  if (s.ndigits <= intDigits) {
    out.append(s.digits, s.ndigits);
    out.append(std::size_t(intDigits - s.ndigits), '0');
    return;
  }
  out.append(s.digits, intDigits);
  out += '.';
  out.append(s.digits + intDigits, s.ndigits - intDigits);
}

// Exponent notation: mantissa, "e", sign, at least minExpDigits digits.
void appendExponent(std::string& out, const Shortest& s, int minExpDigits) {
  if (s.negative) out += '-';
  out += s.digits[0];
  if (s.ndigits > 1) {
    out += '.';
    out.append(s.digits + 1, s.ndigits - 1);
  }
  out += 'e';
  out += s.exp < 0 ? '-' : '+';
  std::string e = std::to_string(s.exp < 0 ? -s.exp : s.exp);
  if (int(e.size()) < minExpDigits) out.append(std::size_t(minExpDigits - int(e.size())), '0');
  out += e;
}

// JSON numbers: plain decimal from 1e-6 up to below 1e21, exponent form
// outside with a two-digit positive exponent but no padded negative one
// (1e+21, 1e-7).
void appendNumberTo(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; never produced by what we read.
    out += "null";
    return;
  }
  Shortest s = shortest(d);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    appendExponent(out, s, s.exp < 0 ? 1 : 2);
    return;
  }
  appendPlain(out, s);
}

// The text form: exponent form when the decimal exponent is below -4 or at
// least 6, with at least two exponent digits (1e+06, 1e-05).
void appendTextNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  Shortest s = shortest(d);
  if (d != 0 && (s.exp < -4 || s.exp >= 6))
    appendExponent(out, s, 2);
  else
    appendPlain(out, s);
}

void appendJsonNumber(std::string& out, const Value& v) {
  // Numbers read into generic values are doubles; an integer the double
  // holds exactly is written the same either way, so skip the conversion.
  constexpr std::int64_t kExact = std::int64_t(1) << 53;
  if (v.is_int64() && v.get_int64() >= -kExact && v.get_int64() <= kExact) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
    out.append(buf, r.ptr - buf);
    return;
  }
  appendNumberTo(out, toDouble(v));
}

bool keyLess(const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
  std::string_view x(a->key().data(), a->key().size()), y(b->key().data(), b->key().size());
  return x < y;  // char_traits<char> compares bytes as unsigned
}

using Members = std::vector<const boost::json::key_value_pair*>;

// Sorts the members of o onto the end of scratch, which serves all levels
// of one write as a stack, so no object costs an allocation of its own.
// Returns the index of the first of them.
std::size_t pushSorted(Members& scratch, const Object& o) {
  std::size_t base = scratch.size();
  for (const auto& kv : o) scratch.push_back(&kv);
  std::sort(scratch.begin() + std::ptrdiff_t(base), scratch.end(), keyLess);
  return base;
}

void writeValue(std::string& out, const Value& v, Members& scratch) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      appendJsonNumber(out, v);
      return;
    case boost::json::kind::string:
      appendString(out, std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e, scratch);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::size_t base = pushSorted(scratch, v.get_object());
      std::size_t end = scratch.size();
      out += '{';
      for (std::size_t i = base; i < end; ++i) {
        if (i != base) out += ',';
        const auto* kv = scratch[i];  // by index: deeper levels may grow scratch
        appendString(out, std::string_view(kv->key().data(), kv->key().size()));
        out += ':';
        writeValue(out, kv->value(), scratch);
      }
      out += '}';
      scratch.resize(base);
      return;
    }
  }
}

void writeValue(std::string& out, const Value& v) {
  Members scratch;
  writeValue(out, v, scratch);
}

void textFormTo(std::string& out, const Value& v, Members& scratch) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      appendTextNumber(out, toDouble(v));
      return;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        textFormTo(out, e, scratch);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::size_t base = pushSorted(scratch, v.get_object());
      std::size_t end = scratch.size();
      out += "map[";
      for (std::size_t i = base; i < end; ++i) {
        if (i != base) out += ' ';
        const auto* kv = scratch[i];
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        textFormTo(out, kv->value(), scratch);
      }
      out += ']';
      scratch.resize(base);
      return;
    }
  }
}

}  // namespace

Expected<Value> parse(std::string_view text) {
  try {
    std::string rewritten;
    if (rewriteLoneSurrogates(text, rewritten)) text = rewritten;
    // The parser descends recursively; a text nested beyond the limit is
    // refused before it gets there, so hostile input costs no stack.
    if (detail::nestsTooDeep(text)) return Error::plain(detail::tooDeepText());
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    boost::json::basic_parser<Builder> p(opt, !util::validUtf8(text));
    boost::json::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return Error::plain(describe(ec, n, p.handler()));
    return p.handler().take();
  } catch (const std::exception& e) {
    return Error::plain(std::string("cannot read JSON: ") + e.what());
  }
}

bool isNumber(const Value& v) { return v.is_number(); }

double toDouble(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

void writeTo(std::string& out, const Value& v) { writeValue(out, v); }

void appendString(std::string& out, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      unsigned char cls = kEscapeClass[c];
      if (cls == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (cls == 1) {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : char(c);
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len = util::utf8SeqLen(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string quoteString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string formatNumber(double d) {
  std::string out;
  appendNumberTo(out, d);
  return out;
}

std::string textForm(const Value& v) {
  std::string out;
  Members scratch;
  textFormTo(out, v, scratch);
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == '1')
    out_ += ',';
  else
    open_.back() = '1';
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  open_ += '0';
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!open_.empty()) open_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  open_ += '0';
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!open_.empty()) open_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::integer(long long n) {
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr - buf);
  return *this;
}

Writer& Writer::number(double d) {
  separate();
  appendNumberTo(out_, d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  separate();
  writeValue(out_, v);
  return *this;
}

}  // namespace zz::json
