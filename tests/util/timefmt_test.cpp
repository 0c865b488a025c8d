/*
 * Checks parseRfc3339, which reads a timestamp into a Timestamp holding UTC unix seconds,
 * nanoseconds and the offset in seconds. Also checks formatDateTimeUtc and formatClockUtc, which
 * print that instant in UTC. Parse results feed the formatters, and failures carry an error text
 * that must match word for word.
 */
#include "util/timefmt.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace zz::util {
namespace {

using zz::testing::str;

TEST(TimeUtc, MatchesReferenceTable) {
  for (const auto& row : zz::testing::table("time_utc")) {
    const auto& o = row.as_object();
    const std::string stamp = str(o.at("stamp"));
    SCOPED_TRACE(stamp);
    const auto t = parseRfc3339(stamp);
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ(formatDateTimeUtc(*t), str(o.at("utc")));
    EXPECT_EQ(formatClockUtc(*t), str(o.at("utc_clock")));
  }
}

TEST(ParseRfc3339, KeepsInstantFractionAndOffset) {
  struct Case {
    const char* text;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
  };
  // unixSeconds is always the UTC instant, so a +02:00 offset subtracts 7200 and -00:30 adds 1800.
  // A comma works as the decimal mark. A ten-digit fraction is cut to nine digits, so 1234567899
  // keeps 123456789 with no rounding. Instants before 1970 come out negative.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2025-03-09T14:05:00.5+02:00", 1741529100 - 7200, 500000000, 7200},
      {"2025-03-09T14:05:00,000000001Z", 1741529100, 1, 0},
      {"2025-03-09T14:05:00.1234567899-00:30", 1741529100 + 1800, 123456789, -1800},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_TRUE(t->set);
    EXPECT_EQ(t->unixSeconds, c.unix);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
}

TEST(ParseRfc3339, RefusesMalformedAndOutOfRangeTexts) {
  // Syntax errors name the layout, the unread remainder and the layout part it failed on. Range
  // and trailing-text errors omit the layout. The zone must be an uppercase Z or a signed offset
  // with a colon, and a decimal mark needs at least one digit. 2025-02-29 fails because 2025 is
  // not a leap year.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2025-03-09 14:05:00Z",
       R"(parsing time "2025-03-09 14:05:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 14:05:00Z" as "T15:04:05Z07:00")"},
      {"2025-03-09T14:05:00", R"(parsing time "2025-03-09T14:05:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2025-03-09T14:05:00z", R"(parsing time "2025-03-09T14:05:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2025-03-09T14:05:00+0200", R"(parsing time "2025-03-09T14:05:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2025-03-09T14:05:00Zjunk", R"(parsing time "2025-03-09T14:05:00Zjunk": extra text: "junk")"},
      {"2025-13-09T14:05:00Z", R"(parsing time "2025-13-09T14:05:00Z": month out of range)"},
      {"2025-02-29T14:05:00Z", R"(parsing time "2025-02-29T14:05:00Z": day out of range)"},
      {"2025-03-09T24:00:00Z", R"(parsing time "2025-03-09T24:00:00Z": hour out of range)"},
      {"2025-03-09T14:05:60Z", R"(parsing time "2025-03-09T14:05:60Z": second out of range)"},
      {"2025-03-09T14:05:00.Z", R"(parsing time "2025-03-09T14:05:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
  };
  for (const auto& [text, error] : cases) {
    const auto t = parseRfc3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().text, error);
  }
}

TEST(FormatUtc, ZeroValueIsTheFirstInstantOfYearOne) {
  // A default-constructed Timestamp formats as midnight on 0001-01-01.
  const Timestamp zero;
  EXPECT_EQ(formatDateTimeUtc(zero), "0001-01-01 00:00:00");
  EXPECT_EQ(formatClockUtc(zero), "00:00:00");
}

TEST(FormatUtc, ConvertsAcrossDayMonthAndYear) {
  // Subtracting a +02:00 offset from 01:30 on 1 March lands on 29 February in the leap year 2024,
  // but on 28 February in 2023.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01T01:30:00+02:00", "2024-02-29 23:30:00"},
      {"2023-03-01T01:30:00+02:00", "2023-02-28 23:30:00"},
      {"1969-12-31T23:00:00-01:30", "1970-01-01 00:30:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59"},
  };
  for (const auto& [stamp, utc] : cases) {
    const auto t = parseRfc3339(stamp);
    ASSERT_TRUE(t.ok()) << stamp;
    EXPECT_EQ(formatDateTimeUtc(*t), utc) << stamp;
  }
}

}  // namespace
}  // namespace zz::util
