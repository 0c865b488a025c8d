/*
 * Checks two integer readers. scanInt reads an integer at the start of a text after leading white
 * space and returns nullopt when none can be read. parseIntLiteral accepts only a whole text and
 * sets an out-of-range flag to tell overflow apart from bad syntax. Cases come from a shared
 * reference table and a list of edge cases.
 */
#include "util/intscan.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace zz::util {
namespace {

using zz::testing::str;
using zz::testing::table;

TEST(ScanInt, MatchesReferenceTable) {
  for (const auto& row : table("int_scan")) {
    const auto& o = row.as_object();
    const std::string text = str(o.at("text"));
    SCOPED_TRACE(text);
    const auto got = scanInt(text);
    // A string in the result column marks a row where no value is expected.
    if (o.at("result").is_string()) {
      // gtest evaluates the streamed message only when the check fails, so *got is read only when
      // a value is present.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, o.at("result").to_number<std::int64_t>());
    }
  }
}

TEST(ScanInt, EdgesOfTheScan) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The prefixes 0b, 0o and 0x are accepted, and a leading 0 means octal. Scanning stops at the
  // first digit outside the base, so 0b1012 gives 5 and 0778 gives 63. A prefix with no digit, or
  // a dangling underscore, yields nothing. A sign must touch the number.
  const Case cases[] = {
      {"\xC2\xA0" "5", 5},           // a no-break space is white space too
      {"\xE3\x80\x80-0x10", -16},    // ideographic space, sign, prefix
      {"\xE2\x80\x8B" "5", std::nullopt},  // a zero-width space is not
      {"\xFF" "5", std::nullopt},
      {"- 5", std::nullopt},
      {"+", std::nullopt},
      {"0b", std::nullopt},
      {"0o8", std::nullopt},
      {"0b1012", 5},
      {"0778", 63},
      {"1_", std::nullopt},
      {"0x_", std::nullopt},
      {"0_", std::nullopt},
      {"-0x8000000000000000", INT64_MIN},
      {"99999999999999999999999", std::nullopt},
      {"12 34", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scanInt(c.text), c.want);
  }
}

TEST(ParseIntLiteral, WholeTextOnlyAndTellsRangeFromSyntax) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
    bool outOfRange;
  };
  const Case cases[] = {
      {"60", 60, false},
      {"0x10", 16, false},
      {"-1_000", -1000, false},
      {"010", 8, false},
      {"", std::nullopt, false},
      {" 5", std::nullopt, false},
      {"5 ", std::nullopt, false},
      {"7 days", std::nullopt, false},
      {"abc", std::nullopt, false},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"99999999999999999999x", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag starts as the opposite of the expected value, so the check proves parseIntLiteral
    // actually writes it.
    bool outOfRange = !c.outOfRange;
    EXPECT_EQ(parseIntLiteral(c.text, &outOfRange), c.want);
    EXPECT_EQ(outOfRange, c.outOfRange);
  }
}

}  // namespace
}  // namespace zz::util
