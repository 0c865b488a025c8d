/*
 * Reads timestamps of the single layout kLayout and writes them out in UTC. parseRfc3339 walks the
 * text with a Reader, which stays at the start of a failed element so the message can quote the
 * rest; fields are range-checked as read, the day last because it needs year and month.
 * daysFromCivil turns the date into Unix seconds, and the formatters go back through
 * civilFromUnix.
 */
#include "util/timefmt.h"

#include <cstdio>

namespace zz::util {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that February, and any leap day, ends the year; 1970-01-01
  // gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division for negative years: year -1 falls in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Floors the division so times before 1970 land on the earlier day: -1 gives day -1 and 86399
  // seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; parseRfc3339 checks the month before calling.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A reader over the text that remembers where it failed, for the message.
class Reader {
 public:
  explicit Reader(std::string_view s) : all_(s), rest_(s) {}

  // Exactly n decimal digits.
  bool digits(std::size_t n, int& out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = rest_[i];
      // On a short or non-digit field rest_ stays at the field's start, so "2024-1-05..." fails as
      // cannot parse "1-05..." as "01".
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    out = v;
    return true;
  }
  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  std::string_view rest() const { return rest_; }
  void skip(std::size_t n) { rest_.remove_prefix(n); }

  Error cannotParse(std::string_view element) const {
    return Error::plain("parsing time \"" + std::string(all_) + "\" as \"" + std::string(kLayout) +
                        "\": cannot parse \"" + std::string(rest_) + "\" as \"" + std::string(element) + "\"");
  }
  Error outOfRange(std::string_view what) const {
    return Error::plain("parsing time \"" + std::string(all_) + "\": " + std::string(what) + " out of range");
  }

 private:
  std::string_view all_;
  std::string_view rest_;
};

std::string twoDigits(unsigned v) {
  // Only the last two digits are written; every caller here passes values below 60.
  char buf[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), '\0'};
  return buf;
}

Civil utcCivil(const Timestamp& t) {
  // The zero value stands for the first instant of year 1.
  if (!t.set) return {1, 1, 1, 0, 0, 0};
  return civilFromUnix(t.unixSeconds);
}

}  // namespace

Expected<Timestamp> parseRfc3339(std::string_view text) {
  Reader r(text);
  int year, month, day, hour, minute, second;
  if (!r.digits(4, year)) return r.cannotParse("2006");
  if (!r.literal('-')) return r.cannotParse("-01-02T15:04:05Z07:00");
  if (!r.digits(2, month)) return r.cannotParse("01");
  if (month < 1 || month > 12) return r.outOfRange("month");
  if (!r.literal('-')) return r.cannotParse("-02T15:04:05Z07:00");
  if (!r.digits(2, day)) return r.cannotParse("02");
  if (!r.literal('T')) return r.cannotParse("T15:04:05Z07:00");
  if (!r.digits(2, hour)) return r.cannotParse("15");
  if (hour > 23) return r.outOfRange("hour");
  if (!r.literal(':')) return r.cannotParse(":04:05Z07:00");
  if (!r.digits(2, minute)) return r.cannotParse("04");
  if (minute > 59) return r.outOfRange("minute");
  if (!r.literal(':')) return r.cannotParse(":05Z07:00");
  if (!r.digits(2, second)) return r.cannotParse("05");
  if (second > 59) return r.outOfRange("second");

  // Any number of fraction digits; those beyond nanoseconds are dropped.
  std::int32_t nanos = 0;
  const std::string_view rest = r.rest();
  // A point or comma counts only when a digit follows; otherwise it stays in the text and fails as
  // the zone.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    std::size_t n = 1;
    int scale = 100'000'000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // scale reaches 0 after the ninth digit, so later digits add nothing; ".5" gives 500000000.
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    r.skip(n);
  }

  std::int32_t offset = 0;
  if (!r.literal('Z')) {
    const std::string_view z = r.rest();
    if (z.empty() || (z[0] != '+' && z[0] != '-')) return r.cannotParse("Z07:00");
    const bool neg = z[0] == '-';
    Reader zr(z.substr(1));
    int oh, om;
    // An offset is exactly a sign, two digits, a colon and two digits, six characters, which
    // skip(6) then consumes.
    if (z.size() < 6 || !zr.digits(2, oh) || !zr.literal(':') || !zr.digits(2, om)) return r.cannotParse("Z07:00");
    if (oh > 23 || om > 59) return r.outOfRange("time zone offset");
    // "+01:00" gives 3600; subtracting it turns local time into UTC, so 2024-01-01T01:00:00+01:00
    // yields 1704067200.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    r.skip(6);
  }
  // Anything after the zone, such as "Zx", is refused here.
  if (!r.rest().empty()) {
    return Error::plain("parsing time \"" + std::string(text) + "\": extra text: \"" + std::string(r.rest()) + "\"");
  }
  // day came from two digits, so only 0 falls below 1; 2023-02-29 fails here because 2023 is not a
  // leap year.
  if (static_cast<unsigned>(day) < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month))) {
    return r.outOfRange("day");
  }

  Timestamp t;
  const std::int64_t local = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                             hour * 3600 + minute * 60 + second;
  t.unixSeconds = local - offset;
  t.nanos = nanos;
  // The formatters below print UTC and do not use the offset.
  t.offsetSeconds = offset;
  t.set = true;
  return t;
}

std::string formatDateTimeUtc(const Timestamp& t) {
  const Civil c = utcCivil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string formatClockUtc(const Timestamp& t) {
  const Civil c = utcCivil(t);
  return twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
}

}  // namespace zz::util
