// HTTP-dates in their three forms, and the clock skew a Date header shows.
#include "app/src/http/http_date.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

using namespace std::chrono;

// Adds the fields up without checking them, so pass a real calendar date and time. The result has
// whole seconds and counts from the Unix epoch in UTC.
sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(ParseHttpDate, ValidAndInvalid) {
  struct Case {
    const char* value;
    // Empty means the parser must refuse the value. It is not the same as the epoch itself, which
    // is a valid result in two rows.
    std::optional<sys_seconds> expected;
  };
  // When adding a refused row, keep its weekday right unless the weekday is the point, or the row
  // passes for the wrong reason. 31 Dec 1969 really was a Wednesday, so only the range can refuse
  // it, and 30 Feb 2019 would roll over to 2 March, a Saturday as written.
  const Case cases[] = {
      // The three forms.
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"Thu Feb 29 23:59:59 2024", at(2024, 2, 29, 23, 59, 59)},
      // Two-digit years: below 70 is 20xx.
      {"Monday, 01-Jan-01 00:00:00 GMT", at(2001, 1, 1, 0, 0, 0)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", at(1970, 1, 1, 0, 0, 0)},
      {"Tuesday, 31-Dec-69 23:59:59 GMT", at(2069, 12, 31, 23, 59, 59)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", at(1970, 1, 1, 0, 0, 0)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", at(9999, 12, 31, 23, 59, 59)},
      // Weekday that does not match the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Monday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Mon Nov  6 08:49:37 1994", std::nullopt},
      // Out of range.
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Tue, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sat, 30 Feb 2019 10:00:00 GMT", std::nullopt},
      // Malformed.
      {"", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 06 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  // The quotes keep the empty value visible in a failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_http_date(c.value), c.expected) << '"' << c.value << '"';
  }
}

TEST(ClockSkew, RoundedTowardZero) {
  const auto server = at(2026, 12, 13, 12, 0, 0);
  const std::string date = "Sun, 13 Dec 2026 12:00:00 GMT";
  struct Case {
    // Finer than a second, unlike the header, so that the rows can test rounding.
    system_clock::time_point now;
    std::optional<std::int64_t> expected;
  };
  // The skew is server time minus local time, so a local clock that runs behind gives a positive
  // number. At 1999 ms ahead the difference is -1.999 s and the result -1; rounding down would
  // give -2.
  const Case cases[] = {
      {server, 0},
      {server - milliseconds(1999), 1},
      {server + milliseconds(1999), -1},
      {server + milliseconds(999), 0},
      {server - hours(2), 7200},
      {server + seconds(301), -301},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock_skew(date, c.now), c.expected);
  }
}

// The dates at the ends of the accepted range lie centuries away from now, beyond what the
// clock's nanoseconds hold; the skew is still exact.
TEST(ClockSkew, FarDatesAreExact) {
  // The extra 250 ms make both differences fractional, which shows the rounding on each side of
  // zero.
  const auto now = at(2026, 12, 13, 12, 0, 0) + milliseconds(250);
  const auto last = at(9999, 12, 31, 23, 59, 59);
  const auto first = at(1970, 1, 1, 0, 0, 0);
  // The distance is a whole number of seconds less 0.25 s, and cutting the fraction takes off one
  // full second, hence the -1.
  EXPECT_EQ(clock_skew("Fri, 31 Dec 9999 23:59:59 GMT", now),
            duration_cast<seconds>(last - at(2026, 12, 13, 12, 0, 0)).count() - 1);
  // Here the difference is negative, and the extra -0.25 s is cut off toward zero, so nothing is
  // subtracted.
  EXPECT_EQ(clock_skew("Thu, 01 Jan 1970 00:00:00 GMT", now),
            duration_cast<seconds>(first - at(2026, 12, 13, 12, 0, 0)).count());
}

TEST(ClockSkew, UnusableHeader_NoSkew) {
  // The real clock will do, since no check here depends on the size of the skew.
  const auto now = system_clock::now();
  EXPECT_EQ(clock_skew(std::nullopt, now), std::nullopt);
  // 13 December 2026 is a Sunday, so the weekday alone makes this date unusable.
  EXPECT_EQ(clock_skew("Mon, 13 Dec 2026 12:00:00 GMT", now), std::nullopt);
  // A control character or a non-ASCII byte after a complete date is not white space to trim, so
  // it spoils the whole header.
  EXPECT_EQ(clock_skew("Sun, 13 Dec 2026 12:00:00 GMT\x7f", now), std::nullopt);
  EXPECT_EQ(clock_skew("Sun, 13 Dec 2026 12:00:00 GMT\xc3\xa9", now), std::nullopt);
  // Surrounding white space (tabs included) is trimmed.
  EXPECT_TRUE(clock_skew(" \tSun, 13 Dec 2026 12:00:00 GMT\t ", now).has_value());
}

}  // namespace
}  // namespace tavo
