/*
 * Checks textForm, which renders a parsed value as plain text rather than JSON, against a shared
 * reference table and some edge cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "support/vectors.h"

namespace {

using zz::json::parse;
using zz::json::textForm;

TEST(TextForm, MatchesTheReference) {
  const auto& rows = vectors::table("text_form");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    std::string in = vectors::text(row, "json");
    auto v = parse(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(textForm(*v), vectors::text(row, "text")) << in;
  }
}

struct Case {
  const char* json;
  const char* text;
};

TEST(TextForm, EdgeCases) {
  // Numbers below 1e-4 switch to exponent form with at least two exponent digits and, for large
  // ones, an explicit plus. Objects print as map[key:value] with sorted keys, arrays are
  // space-separated, and strings appear unquoted and unescaped.
  const Case cases[] = {
      {"999999.5", "999999.5"},
      {"1e-4", "0.0001"},
      {"-1e-5", "-1e-05"},
      {"1e100", "1e+100"},
      {"0.000123", "0.000123"},
      {"1.5e-300", "1.5e-300"},
      {R"({"b":{"<":"&"},"a":[true,false]})", "map[a:[true false] b:map[<:&]]"},
      {R"("keeps <escaped> text \n as is")", "keeps <escaped> text \n as is"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(textForm(*v), c.text) << c.json;
  }
}

}  // namespace
