/*
 * Checks formatDurationMs, which turns a signed nanosecond count into text such as 1.5s, 999ms or
 * 1m0s. The checks come from a shared reference table and from hand-picked negative, rounding and
 * int64-limit cases.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "vectors.h"

namespace zz::util {
namespace {

TEST(FormatDurationMs, MatchesReferenceTable) {
  for (const auto& row : zz::testing::table("duration")) {
    const auto& o = row.as_object();
    const auto ns = o.at("nanoseconds").to_number<std::int64_t>();
    EXPECT_EQ(formatDurationMs(ns), zz::testing::str(o.at("text"))) << ns;
  }
}

TEST(FormatDurationMs, NegativeAndExtremeValues) {
  // Below a second the value rounds to whole milliseconds: -499999 prints 0s with no sign, while
  // -500000 prints -1ms. 999499999 stays 999ms, and 59999500000 rounds up into 1m0s. At the int64
  // limits the full nanosecond fraction is printed, and max-10 gives the same text as max.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-499999, "0s"},
      {-500000, "-1ms"},
      {-1500000000, "-1.5s"},
      {999499999, "999ms"},
      {59999500000, "1m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<std::int64_t>::max() - 10, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(formatDurationMs(ns), text) << ns;
}

}  // namespace
}  // namespace zz::util
