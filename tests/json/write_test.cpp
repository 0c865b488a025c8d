/*
 * Checks the two ways JSON is written. write and Writer::value handle parsed Values, sorting keys
 * by byte and printing numbers through formatNumber. The streaming Writer emits keys and values in
 * call order and inserts commas itself. quoteString and formatNumber are compared against
 * reference tables loaded through the vectors helpers, plus hand-picked edge cases.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"
#include "support/vectors.h"

namespace {

using zz::json::formatNumber;
using zz::json::parse;
using zz::json::quoteString;
using zz::json::Value;
using zz::json::write;
using zz::json::Writer;

TEST(JsonWrite, StringsEscapeLikeTheReference) {
  const auto& rows = vectors::table("json_string");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    std::string in = vectors::unhex(vectors::text(row, "text_hex"));
    EXPECT_EQ(quoteString(in), vectors::text(row, "json")) << vectors::text(row, "text_hex");
  }
}

TEST(JsonWrite, NumbersFormatLikeTheReference) {
  const auto& rows = vectors::table("json_number");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    std::string value = vectors::text(row, "value");
    double d = 0;
    // std::from_chars reads the table's decimal text into a double, which formatNumber must then
    // print as the table's json text.
    std::from_chars(value.data(), value.data() + value.size(), d);
    EXPECT_EQ(formatNumber(d), vectors::text(row, "json")) << value;
  }
}

struct NumberCase {
  double d;
  const char* json;
};

TEST(JsonWrite, NumberEdgeCases) {
  // Values below 1e21 print in full, padded with zeros past the shortest round-trip digits. Small
  // magnitudes use a negative exponent without padding, and the largest double uses e+. The
  // literal 9007199254740993.0 is already rounded to 2^53 when compiled, so its output ends in 2.
  const NumberCase cases[] = {
      {-0.0, "-0"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},  // the double below 1e21 stays plain
      {12345678901234567890.0, "12345678901234567000"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {1.5e-100, "1.5e-100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.d), c.json) << c.json;
}

TEST(JsonWrite, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(formatNumber(std::nan("")), "null");
}

struct WriteCase {
  const char* name;
  const char* in;
  const char* out;
};

// A parsed value written back: keys sorted by byte, numbers as doubles,
// strings escaped, no white space.
TEST(JsonWrite, GenericValuesAreCompactWithSortedKeys) {
  const WriteCase cases[] = {
      {"keys sorted", R"({"b":1,"a":2,"B":3,"aa":4})", R"({"B":3,"a":2,"aa":4,"b":1})"},
      {"non-ASCII keys after ASCII", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"nested objects sorted too", R"({"x":[{"d":1,"c":2}]})", R"({"x":[{"c":2,"d":1}]})"},
      {"white space dropped", " [ 1 , true , null , \"a b\" ] ", R"([1,true,null,"a b"])"},
      {"numbers as doubles", "[1.0,1e6,2E+3,1.20,-0]", "[1,1000000,2000,1.2,-0]"},
      {"big integer through a double", "[12345678901234567890]", "[12345678901234567000]"},
      {"int beyond 2^53 rounds like a double", "[9007199254740993]", "[9007199254740992]"},
      {"html characters escaped", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  // Numbers lose their written form here because parsed values hold them as doubles, unlike the
  // raw compact path.
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(write(*v), c.out) << c.name;
  }
}

TEST(JsonWriter, RecordsKeepDeclaredOrderAndCommas) {
  Writer w;
  // key() must come before each value inside an object, and the Writer places the commas between
  // siblings. Keys in a hand-built object keep call order, so b stays before a.
  w.beginObject();
  w.key("cmd").string("echo <hi>");
  w.key("timeout_ms").integer(-5);
  w.key("list").beginArray().integer(1).string("x").null().boolean(false).endArray();
  w.key("empty").beginArray().endArray();
  w.key("obj").beginObject().endObject();
  w.key("ratio").number(1e6);
  w.key("nested").beginObject().key("b").integer(1).key("a").integer(2).endObject();
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"cmd":"echo \u003chi\u003e","timeout_ms":-5,"list":[1,"x",null,false],"empty":[],)"
            R"("obj":{},"ratio":1000000,"nested":{"b":1,"a":2}})");
}

TEST(JsonWriter, GenericValueInsideRecordIsSorted) {
  auto v = parse(R"({"z":1,"a":[{"y":2,"x":3}]})");
  ASSERT_TRUE(v.ok());
  Writer w;
  // value() writes a parsed Value sorted as write does, while the surrounding array keeps call
  // order; take() hands back the built text.
  w.beginArray().value(*v).value(Value(nullptr)).endArray();
  EXPECT_EQ(w.take(), R"([{"a":[{"x":3,"y":2}],"z":1},null])");
}

TEST(JsonWriter, RawValuesAreCompactedKeptOrNull) {
  const WriteCase cases[] = {
      {"number kept as received", " 1.20 ", "1.20"},
      {"exponent kept", "2E+3", "2E+3"},
      {"object compacted, order kept", "{ \"b\" : 1 ,\n \"a\" : [ ] }", R"({"b":1,"a":[]})"},
      {"string escaping applied", "\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"absent is null", "", "null"},
      {"invalid is null", "{", "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    // raw() inserts compacted valid JSON text as a value and writes null when the text is empty or
    // invalid, so the record stays well-formed.
    w.beginObject().key("id").raw(c.in).key("n").integer(1).endObject();
    EXPECT_EQ(w.str(), std::string(R"({"id":)") + c.out + R"(,"n":1})") << c.name;
  }
}

}  // namespace
