/*
 * Checks the raw-text JSON helpers, which work on input text without building a value tree. valid
 * accepts exactly one value. compact strips white space but keeps numbers and member order as
 * written. indent lays text out one space per level. scanObject splits an object into raw member
 * texts and offers a case-insensitive find. kMaxDepth bounds nesting for valid, indent and
 * scanObject alike, so the depth tests build bracket runs just at and just past it, and error
 * texts are compared exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "json/raw.h"

namespace {

using zz::json::compact;
using zz::json::indent;
using zz::json::kMaxDepth;
using zz::json::scanObject;
using zz::json::valid;

// One input for valid with its expected verdict; name only labels a failing expectation.
struct ValidCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(RawJson, ValidAcceptsOneValueWithinTheLimit) {
  // Bytes that are not valid UTF-8 inside a string are still accepted, while a raw control byte
  // such as a tab inside a string, or a NUL after the value, makes the text invalid.
  const ValidCase cases[] = {
      {"number", "1.20", true},
      {"exponent", "-2E+3", true},
      {"string with bad byte", "\"a\xFF\"", true},
      {"surrounding white space", " \t\r\n{} \n", true},
      {"nested", R"({"a":[1,{"b":null}],"c":"\u00e9"})", true},
      {"empty", "", false},
      {"two values", "1 2", false},
      {"trailing comma", "[1,]", false},
      {"missing value", R"({"a":})", false},
      {"control byte in string", "\"\t\"", false},
      {"short unicode escape", R"("\u12")", false},
      {"bad escape", R"("\q")", false},
      {"leading zero", "012", false},
      {"lone minus", "-", false},
      {"dot without digits", "1.", false},
      {"exponent without digits", "1e+", false},
      {"truncated literal", "tru", false},
      {"mismatched bracket", "[1}", false},
      {"key not a string", "{1:2}", false},
      {"nul byte outside", std::string("1\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.ok) << c.name;
}

TEST(RawJson, ValidNestingLimit) {
  // Exactly kMaxDepth nested arrays pass, but one more fails both valid and indent, so each open
  // bracket counts as one level.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(valid(ok));
  EXPECT_FALSE(valid(deep));
  EXPECT_FALSE(indent(deep).ok());
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(RawJson, CompactKeepsNumbersAndEscapesLikeTheWriter) {
  const Case cases[] = {
      {"numbers as received", " [ 1.20 , 2E+3 , -0 , 1e400 ] ", "[1.20,2E+3,-0,1e400]"},
      {"member order and duplicates kept", "{ \"b\":1, \"a\":2, \"b\":3 }", R"({"b":1,"a":2,"b":3})"},
      {"white space inside strings kept", R"({"a b":" x "})", R"({"a b":" x "})"},
      {"html characters escaped", R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"line separators escaped", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"bad byte replaced", "\"a\xFF" "b\"", R"("a\ufffdb")"},
      {"existing escapes kept", R"("\n\u0041\ud800")", R"("\n\u0041\ud800")"},
      {"other text kept", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"string id", R"( "abc" )", R"("abc")"},
      {"null", "null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.name;
}

TEST(RawJson, IndentOneSpacePerLevel) {
  // indent puts each member or element on its own line one space deeper per level and writes a
  // space after each colon. Empty containers stay [] or {} even when they held white space.
  // Leading white space is dropped but trailing white space is copied, and, unlike compact,
  // strings are copied byte for byte.
  const Case cases[] = {
      {"one member", R"({"a":1})", "{\n \"a\": 1\n}"},
      {"numbers and strings copied", R"({"n":1.20,"e":2E+3,"s":"x\u003c\ud800<"})",
       "{\n \"n\": 1.20,\n \"e\": 2E+3,\n \"s\": \"x\\u003c\\ud800<\"\n}"},
      {"empty containers stay closed", R"({"a":[],"b":{},"c":[ ],"d":{ }})",
       "{\n \"a\": [],\n \"b\": {},\n \"c\": [],\n \"d\": {}\n}"},
      {"nesting", R"([1,[2,{"k":[3]}]])", "[\n 1,\n [\n  2,\n  {\n   \"k\": [\n    3\n   ]\n  }\n ]\n]"},
      {"leading space dropped, trailing kept", " \n {\"a\":true} \n", "{\n \"a\": true\n} \n"},
      {"scalar", "  \"x\"\n", "\"x\"\n"},
      {"empty object alone", "{}", "{}"},
      {"bad bytes copied as they are", "[\"\xFF\"]", "[\n \"\xFF\"\n]"},
      {"white space between tokens dropped", "{ \"a\" :\t[ 1 ,2 ] }", "{\n \"a\": [\n  1,\n  2\n ]\n}"},
  };
  for (const auto& c : cases) {
    auto got = indent(c.in);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(RawJson, IndentRefusesWhatIsNotJson) {
  // Empty or blank input, text that stops inside an object and a value followed by more text are
  // all refused, and each refusal must carry a non-empty message.
  const char* bad[] = {"", "   ", "not json", "{\"a\":1", "{\"a\":1} x", "[1,]", "<html>"};
  for (const char* b : bad) {
    auto got = indent(b);
    EXPECT_FALSE(got.ok()) << b;
    if (!got.ok()) {
      EXPECT_FALSE(got.error().text.empty());
    }
  }
}

TEST(RawJson, ScanObjectKeepsRawMembersInOrder) {
  auto obj = scanObject(" { \"name\" : \"run_command\", \"arguments\" : { \"b\": 1.20 , \"a\":[ ] },"
                        " \"k\\u00e9y\": null, \"Name\": \"other\" } ");
  ASSERT_TRUE(obj.ok()) << obj.error().text;
  EXPECT_FALSE(obj->isNull);
  ASSERT_EQ(obj->members.size(), 4u);
  EXPECT_EQ(obj->members[0].key, "name");
  EXPECT_EQ(obj->members[0].value, "\"run_command\"");
  EXPECT_EQ(obj->members[1].key, "arguments");
  EXPECT_EQ(obj->members[1].value, "{ \"b\": 1.20 , \"a\":[ ] }");
  EXPECT_EQ(obj->members[2].key, "k\xC3\xA9y");
  EXPECT_EQ(obj->members[2].value, "null");
  // The last member matching without regard to case wins.
  ASSERT_TRUE(obj->find("name").has_value());
  // Both "name" and "Name" match; "Name" comes later, so its value is the one returned.
  EXPECT_EQ(*obj->find("name"), "\"other\"");
  EXPECT_EQ(*obj->find("ARGUMENTS"), obj->members[1].value);
  EXPECT_FALSE(obj->find("missing").has_value());
  // Matching is on the whole key, so a prefix such as "nam" finds nothing.
  EXPECT_FALSE(obj->find("nam").has_value());
}

TEST(RawJson, ScanObjectKeysUseTheReadingRules) {
  // Keys follow the same decoding as a full parse. A lone high surrogate and an invalid byte each
  // become the same three-byte replacement sequence, and a surrogate pair combines into one
  // four-byte character.
  auto obj = scanObject("{\"\\ud800x\":1,\"a\xFF\":2,\"\\ud83d\\ude00\":3}");
  ASSERT_TRUE(obj.ok());
  ASSERT_EQ(obj->members.size(), 3u);
  EXPECT_EQ(obj->members[0].key, "\xEF\xBF\xBDx");
  EXPECT_EQ(obj->members[1].key, "a\xEF\xBF\xBD");
  EXPECT_EQ(obj->members[2].key, "\xF0\x9F\x98\x80");
}

TEST(RawJson, ScanObjectNullAndFaults) {
  // A bare null is accepted and flagged isNull, which keeps it distinct from the empty object
  // checked next.
  auto null = scanObject(" null ");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->isNull);
  EXPECT_TRUE(null->members.empty());

  auto empty = scanObject("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->isNull);
  EXPECT_TRUE(empty->members.empty());

  const std::string tooDeep = "nesting deeper than 10000 levels";
  const std::string deepList = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // Offsets count bytes from zero: in {"a":1,} the brace after the comma is byte 7, and in {"a":1}
  // 2 the trailing 2 is byte 8, after the space. nullx is reported at offset 0, the start of the
  // literal.
  struct Case {
    std::string text;
    std::string want;
  } bad[] = {
      {"", "unexpected end of JSON input"},
      {"[1]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"42", "not a JSON object"},
      {"{\"a\":1,}", "invalid character at offset 7"},
      {"{\"a\" 1}", "invalid character at offset 5"},
      {"{\"a\":1} 2", "invalid character at offset 8"},
      {"{\"a\":[}", "invalid character at offset 6"},
      {"{\"a\":[", "unexpected end of JSON input"},
      {"nullx", "invalid character at offset 0"},
      {"{a:1}", "invalid character at offset 1"},
      // Nesting is named as the fault, at the top or inside a member.
      {deepList, tooDeep},
      {"{\"a\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}", tooDeep},
  };
  for (const auto& c : bad) {
    auto r = scanObject(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().text, c.want) << c.text.substr(0, 40);
  }
  // The object itself is one level, so inside a member only kMaxDepth - 1 arrays fit; the
  // kMaxDepth case above already fails.
  std::string atLimit = "{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(scanObject(atLimit).ok());
}

}  // namespace
