#include "util/quote.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace zz::util {
namespace {

using zz::testing::str;

TEST(Quote, MatchesReferenceTable) {
  for (const auto& row : zz::testing::table("quote")) {
    const auto& o = row.as_object();
    const std::string hex = str(o.at("text_hex"));
    EXPECT_EQ(quote(zz::testing::fromHex(hex)), str(o.at("quoted"))) << hex;
  }
}

TEST(Quote, EscapesWhatAReaderCannotSee) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // a real U+FFFD is printable
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is three bad bytes
      {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong
      {"\xE2\x82", R"("\xe2\x82")"},            // cut short
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

}  // namespace
}  // namespace zz::util
