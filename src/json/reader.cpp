/*
 * Implements the lenient record Reader: the constructor checks that the value is an object and
 * keeps a pointer to it, and each typed accessor looks its key up through find. A value of the
 * expected JSON kind is copied into the caller's field, and any other kind becomes a mismatch text
 * handed to fail. Only the first error is kept in err_, so a chained series of calls goes on
 * reading after a mismatch and status() reports that first failure at the end. Helpers in the
 * anonymous namespaces name JSON kinds for messages, compare keys without ASCII case and test
 * whether a number is an exact 64-bit integer.
 */
#include "json/reader.h"

#include <cmath>
#include <limits>

namespace zz::json {
namespace {

// All three numeric kinds map to "number", so error texts never distinguish int64, uint64 and
// double; the trailing "value" is returned only for a kind outside the listed cases.
const char* kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// Only the bytes 'A' to 'Z' are folded, so "VCPU" equals "vcpu" but multi-byte UTF-8 letters such
// as "É" and "é" compare as different bytes.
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

// A view of the Boost string's bytes without a copy, valid only while that string lives.
std::string_view sv(const boost::json::string& s) { return std::string_view(s.data(), s.size()); }

// The integer a JSON number stands for, when it is written as an integer
// that fits; fractions and exponents are not integers to a record field.
bool exactInt(const Value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // A uint64 is accepted up to 2^63-1; 9223372036854775808 fails here and is reported as a
  // mismatch.
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = std::int64_t(v.get_uint64());
    return true;
  }
  // "-0" is read as a double so that it keeps its sign in generic values.
  if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) {
    out = 0;
    return true;
  }
  // Any other double, and a uint64 above the int64 range, ends up here.
  return false;
}

}  // namespace

// A null value leaves obj_ empty and err_ unset, so every accessor keeps its field and status() is
// ok. Another non-object sets the error at once, e.g. an array with the default name gives "json:
// cannot unmarshal array into record".
Reader::Reader(const Value& v, std::string_view what) : v_(v), what_(what) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = "json: cannot unmarshal " + std::string(kindName(v)) + " into " + what_;
  }
}

const Value* Reader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  // A later member wins, whether it matches exactly or only without regard
  // to case, as the members would be applied in document order.
  const Value* found = nullptr;
  // The scan never stops at the first match, so the last matching member is kept; each lookup
  // walks every member.
  for (const auto& kv : *obj_)
    if (equalFoldAscii(sv(kv.key()), key)) found = &kv.value();
  return found;
}

void Reader::fail(std::string text) {
  // Later failures are dropped, including every one after the constructor's not-an-object error.
  if (!err_) err_ = std::move(text);
}

Status Reader::status() const {
  if (err_) return Error::plain(*err_);
  return okStatus();
}

namespace {
// A number under "vcpu" in a default Reader gives "json: cannot unmarshal number into record field
// vcpu of type integer"; the key is the one asked for, not the spelling found in the document.
std::string mismatch(const Value& v, std::string_view what, std::string_view key, std::string_view type) {
  return "json: cannot unmarshal " + std::string(kindName(v)) + " into " + std::string(what) + " field " +
         std::string(key) + " of type " + std::string(type);
}
}  // namespace

Reader& Reader::text(std::string_view key, std::string& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_string())
    out.assign(sv(v->get_string()));
  else
    fail(mismatch(*v, what_, key, "string"));
  return *this;
}

Reader& Reader::integer(std::string_view key, std::int64_t& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  std::int64_t n;
  if (exactInt(*v, n))
    out = n;
  else
    fail(mismatch(*v, what_, key, "integer"));
  return *this;
}

Reader& Reader::integer(std::string_view key, int& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  std::int64_t n;
  // The int64 must also fit int, so 3000000000 fails where int is 32 bits.
  if (exactInt(*v, n) && n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
    out = int(n);
  else
    fail(mismatch(*v, what_, key, "integer"));
  return *this;
}

Reader& Reader::boolean(std::string_view key, bool& out) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_bool())
    out = v->get_bool();
  else
    fail(mismatch(*v, what_, key, "bool"));
  return *this;
}

Reader& Reader::optInteger(std::string_view key, std::optional<std::int64_t>& out) {
  const Value* v = find(key);
  if (!v) return *this;
  // The optional forms tell absent, which leaves out untouched, from null, which resets it.
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  std::int64_t n;
  if (exactInt(*v, n))
    out = n;
  else
    fail(mismatch(*v, what_, key, "integer"));
  return *this;
}

Reader& Reader::optBoolean(std::string_view key, std::optional<bool>& out) {
  const Value* v = find(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (v->is_bool())
    out = v->get_bool();
  else
    fail(mismatch(*v, what_, key, "bool"));
  return *this;
}

Reader& Reader::textMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = find(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.clear();  // null empties a map, like any absent collection
    return *this;
  }
  if (!v->is_object()) {
    fail(mismatch(*v, what_, key, "map of strings"));
    return *this;
  }
  // Entries are added to what the map holds; an entry of the wrong kind
  // is kept with an empty text and reported.
  for (const auto& kv : v->get_object()) {
    // operator[] reuses an entry already in out, so a key present before is overwritten.
    std::string& slot = out[std::string(sv(kv.key()))];
    if (kv.value().is_string()) {
      slot.assign(sv(kv.value().get_string()));
    } else {
      slot.clear();
      // A null entry is kept empty without an error.
      if (!kv.value().is_null()) fail(mismatch(kv.value(), what_, key, "string"));
    }
  }
  return *this;
}

Reader& Reader::textList(std::string_view key, std::vector<std::string>& out) {
  const Value* v = find(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.clear();
    return *this;
  }
  if (!v->is_array()) {
    fail(mismatch(*v, what_, key, "list of strings"));
    return *this;
  }
  const Array& a = v->get_array();
  // Unlike textMap, the list is replaced whole, with every slot empty first, so a non-string item
  // leaves "" at its index and a null item adds no error.
  out.assign(a.size(), std::string());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].is_string())
      out[i].assign(sv(a[i].get_string()));
    else if (!a[i].is_null())
      fail(mismatch(a[i], what_, key, "string"));
  }
  return *this;
}

Reader& Reader::any(std::string_view key, std::optional<Value>& out) {
  const Value* v = find(key);
  if (!v) return *this;
  if (v->is_null())
    out.reset();
  else
    out = *v;
  return *this;
}

Reader& Reader::nested(std::string_view key, const std::function<Status(const Value&)>& decode) {
  const Value* v = find(key);
  if (!v || v->is_null()) return *this;
  // Only the callback's error text is kept, and only if no earlier failure was recorded.
  Status s = decode(*v);
  if (!s.ok()) fail(s.error().text);
  return *this;
}

}  // namespace zz::json
