// The JSON layer.
//
// Encoding policy.  We read every JSON text leniently and write every JSON
// text strictly, the same way everywhere (requests, tool arguments, service
// replies, request bodies):
//
//  * Reading uses Boost.JSON for the grammar, with a nesting limit of
//    kMaxDepth levels so that a hostile line fails at once instead of
//    exhausting the stack.  Invalid UTF-8 inside texts becomes U+FFFD, one
//    per bad byte, and so does an escaped lone surrogate (\ud800).  Numbers
//    in generic values are used as doubles (see toDouble).
//  * Records are decoded with Reader (reader.h): unknown keys are ignored, a
//    key matches exactly or else without regard to letter case, the later of
//    two equal keys wins, null leaves a field alone, and a member of the
//    wrong kind is an error that still lets the other fields be filled.
//  * Writing is compact.  Records write their fields in declared order
//    (Writer); generic objects write their keys sorted bytewise (write).  In
//    texts "<", ">", "&", U+2028 and U+2029 are escaped as \u003c, \u003e,
//    \u0026, \u2028, \u2029 and invalid UTF-8 is written as U+FFFD.
//  * Raw JSON (raw.h) is kept byte for byte where the exact text matters: the
//    request id, replies shown to the assistant, test results.  It is
//    scanned token by token, never re-encoded, so 1.20 stays 1.20.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Anything nested deeper than this is a decoding error.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one JSON text with the lenient reading rules.  A text nested
// beyond kMaxDepth is refused before parsing starts; one at the limit is
// parsed recursively and takes about 1.5 MB of stack (far more under a
// sanitizer), so call parse on threads with the default stack size.  On failure the
// error's text describes the fault (it follows "invalid JSON: " or
// "Invalid arguments: " in what the assistant sees).
Expected<Value> parse(std::string_view text);

// Numbers: generic values hold numbers as doubles.  Boost keeps integers as
// int64/uint64; these helpers give the double view.
bool isNumber(const Value& v);
double toDouble(const Value& v);  // 0 for non-numbers

// Writes a generic value compactly: object keys sorted bytewise, our string
// escaping, numbers as double-precision values written by formatNumber.
std::string write(const Value& v);
void writeTo(std::string& out, const Value& v);

// Appends s as a JSON string literal (quotes included) with our escaping.
void appendString(std::string& out, std::string_view s);
std::string quoteString(std::string_view s);

// The JSON text of a double-precision number: the shortest digits that
// read back to it, in plain decimal from 1e-6 up to below 1e21 (1000000,
// 0.000001, 100000000000000000000), in exponent form outside that range
// (1e+21, 1e-7).  Not the text form: a JSON reader gets plain numbers.
std::string formatNumber(double d);

// The text form of a decoded value: strings unchanged, numbers with the
// shortest digits, in exponent form when the decimal exponent is below -4
// or at least 6 (8080, 0.5, 123456, 1e+06, 1e-05), true/false,
// null as <nil>, lists as [a b], objects as map[k:v ...] with sorted keys.
std::string textForm(const Value& v);

// Writes records field by field in declared order.  Commas are handled by
// the writer; keys and texts are escaped with appendString.
//
//   Writer w;
//   w.beginObject();
//   w.key("cmd").string(req.cmd);
//   if (req.timeoutMs) w.key("timeout_ms").integer(req.timeoutMs);
//   w.endObject();
//   std::string body = w.take();
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(long long n);
  Writer& number(double d);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);         // generic value, sorted keys
  Writer& raw(std::string_view json);    // already-encoded JSON, compacted

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // One entry per open container: true once it holds an element.
  std::string open_;  // used as a small stack of '0'/'1'
  bool afterKey_ = false;
};

}  // namespace zz::json
