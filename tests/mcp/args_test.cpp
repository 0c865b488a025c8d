/*
 * Tests the Args accessors that read tool-call arguments from a JSON object: i for integers, s for
 * texts, b for flags and strs for text lists. Each case parses a small object with argsOf, reads
 * one key through one accessor and compares the result with the expected value. That includes the
 * default or empty result for absent keys and for values of the wrong kind. One test also checks
 * the integer scan against a shared table of cases read from the file that ZZ_VECTORS names.
 */
#include "mcp/args.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace zz::mcp {
namespace {

// Wraps the parsed object in Args. A parse failure is recorded as a test failure, and a non-object
// gives an empty Args, so every accessor then returns its default.
Args argsOf(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok() || !v->is_object()) return Args();
  return Args(std::move(v->as_object()));
}

// No case reads this value out of its JSON, so getting it back shows the default was taken.
constexpr std::int64_t kDef = -77;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ICase {
  const char* args;
  std::int64_t want;
};

// Texts are scanned like C integers with base detection. "010" is octal 8 and "0x1F" is hex 31.
// "08" gives 0 because the scan stops at 8, which is not an octal digit. Leading whitespace is
// skipped and the scan ends at the first non-digit, so "7 days" gives 7 and "3.9" gives 3. A text
// with no leading digits gives the default.
TEST(ArgsI, NumbersTruncateTowardZeroTextsAreScannedOtherKindsGiveTheDefault) {
  const ICase cases[] = {
      {R"({"n":42})", 42},
      {R"({"n":2.9})", 2},
      {R"({"n":-2.9})", -2},
      {R"({"n":0.5})", 0},
      {R"({"n":1e3})", 1000},
      // Numbers are doubles: 2^53+1 cannot be held and reads as 2^53.
      {R"({"n":9007199254740993})", 9007199254740992},
      // Beyond the 64-bit range the value is held at its ends.
      {R"({"n":1e300})", kMax},
      {R"({"n":-1e300})", kMin},
      {R"({"n":"010"})", 8},
      {R"({"n":"08"})", 0},
      {R"({"n":"0x1F"})", 31},
      {R"({"n":"7 days"})", 7},
      {R"({"n":"3.9"})", 3},
      {R"({"n":"\n  12"})", 12},
      {R"({"n":""})", kDef},
      {R"({"n":"abc"})", kDef},
      {R"({"n":true})", kDef},
      {R"({"n":[1]})", kDef},
      {R"({"n":{"v":1}})", kDef},
      {R"({"n":null})", kDef},
      {R"({})", kDef},
      // Argument names are map keys: they match exactly.
      {R"({"N":5})", kDef},
      // The later of two equal keys wins.
      {R"({"n":1,"n":2})", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsOf(c.args).i("n", kDef), c.want) << c.args;
  }
}

// The integer scan behind texts, checked through the accessor against the
// reference table.
TEST(ArgsI, TextsFollowTheIntegerScanTable) {
  // ZZ_VECTORS is a build-time macro naming a JSON file whose int_scan list pairs each text with
  // its expected integer.
  std::ifstream f(ZZ_VECTORS);
  ASSERT_TRUE(f) << ZZ_VECTORS;
  std::stringstream ss;
  ss << f.rdbuf();
  boost::json::value all = boost::json::parse(ss.str());
  const auto& table = all.at("int_scan").as_array();
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    json::Object obj;
    obj["n"] = row.at("text");
    Args args(obj);
    const auto& want = row.at("result");
    std::string text(row.at("text").as_string());
    // A string in place of a number marks a text that yields no integer, so the accessor must
    // return kDef.
    if (want.is_string()) {
      EXPECT_EQ(args.i("n", kDef), kDef) << "text " << text;
    } else {
      EXPECT_EQ(args.i("n", kDef), want.to_number<std::int64_t>()) << "text " << text;
    }
  }
}

// s returns string values byte for byte, keeping padding and an embedded NUL. Any other kind, or
// an absent key, gives "", which cannot be told apart from a real empty text.
TEST(ArgsS, OnlyTextsAreReadAndKeptUnchanged) {
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"k":"x"})", "x"},
      {R"({"k":"  padded \n"})", "  padded \n"},
      {R"({"k":"a\u0000b"})", std::string("a\0b", 3)},
      {R"({"k":""})", ""},
      {R"({"k":42})", ""},
      {R"({"k":true})", ""},
      {R"({"k":null})", ""},
      {R"({"k":["x"]})", ""},
      {R"({"k":{"x":"y"}})", ""},
      {R"({})", ""},
      {R"({"k":"first","k":"second"})", "second"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsOf(c.args).s("k"), c.want) << c.args;
  }
}

// b is true only for the JSON literal true; the text "true", the number 1 and a list holding true
// are all false.
TEST(ArgsB, OnlyTheBooleanTrueIsTrue) {
  struct Case {
    const char* args;
    bool want;
  } cases[] = {
      {R"({"k":true})", true},   {R"({"k":false})", false}, {R"({"k":"true"})", false},
      {R"({"k":1})", false},     {R"({"k":null})", false},  {R"({})", false},
      {R"({"k":[true]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsOf(c.args).b("k"), c.want) << c.args;
  }
}

// strs drops items that are not texts and empty texts, but keeps whitespace and repeats. When
// nothing is left, or the value is not a list, it returns nullopt rather than an empty vector.
TEST(ArgsStrs, KeepsNonEmptyTextItemsAndGivesNoListWhenNoneIsKept) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* args;
    List want;
  } cases[] = {
      {R"({"k":["a",1,null,"","b"]})", List({"a", "b"})},
      {R"({"k":[["a"],{"b":"c"},true,"d"]})", List({"d"})},
      {R"({"k":[" "]})", List({" "})},
      {R"({"k":["x","x"]})", List({"x", "x"})},
      {R"({"k":[""]})", std::nullopt},
      {R"({"k":[]})", std::nullopt},
      {R"({"k":"a"})", std::nullopt},
      {R"({"k":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argsOf(c.args).strs("k"), c.want) << c.args;
  }
}

}  // namespace
}  // namespace zz::mcp
