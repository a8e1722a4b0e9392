/*
 * Tests the RFC 3339 timestamp type. `DateTime::parse` is strict, `text()` writes the time back in
 * the offset it was given, `unix_seconds()` and `nanoseconds()` expose the instant, and comparison
 * goes by instant. `plus` shifts the instant while keeping the offset, and `utc` builds a value
 * from a system-clock time. The civil-date helpers underneath are checked by round trip.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

using support::time::DateTime;
using namespace std::chrono_literals;

// Lowercase `t` and `z` are accepted and written uppercase, and `+00:00` and `-00:00` are written
// as `Z`. Trailing zeros of a fraction are dropped, and digits past the ninth are truncated rather
// than rounded. Second 60 rolls into the next minute. Example: `13:06:11-05:30` plus 5 h 30 min is
// 18:36:11 UTC, which gives the same seconds as the `Z` case. A pre-1970 instant floors its
// seconds, so `23:59:59.9Z` is -1 s plus 900000000 ns.
TEST(DateTime, ParsesAndWritesBackWithTheOffsetKept) {
  const struct {
    const char* in;
    const char* out;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"1970-01-01t00:00:00z", "1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-12T18:36:11+00:00", "2026-12-12T18:36:11Z", 1'797'100'571, 0},
      {"2026-12-12T18:36:11-00:00", "2026-12-12T18:36:11Z", 1'797'100'571, 0},
      {"2026-12-12T20:36:11+02:00", "2026-12-12T20:36:11+02:00", 1'797'100'571, 0},
      {"2026-12-12T13:06:11-05:30", "2026-12-12T13:06:11-05:30", 1'797'100'571, 0},
      {"2026-12-12T18:36:11.500Z", "2026-12-12T18:36:11.5Z", 1'797'100'571, 500'000'000},
      {"2026-12-12T18:36:11.000Z", "2026-12-12T18:36:11Z", 1'797'100'571, 0},
      {"2026-12-12T18:36:11.123456789Z", "2026-12-12T18:36:11.123456789Z", 1'797'100'571, 123'456'789},
      {"2026-12-12T18:36:11.1234567891234Z", "2026-12-12T18:36:11.123456789Z", 1'797'100'571, 123'456'789},
      {"2026-12-12T18:36:11.000001+01:00", "2026-12-12T18:36:11.000001+01:00", 1'797'096'971, 1000},
      {"2024-02-29T23:59:59+23:59", "2024-02-29T23:59:59+23:59", 1'709'164'859, 0},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1, 900'000'000},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62'135'596'800, 0},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253'402'300'799, 0},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", 1'483'228'800, 0},  // leap second
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->text(), c.out) << c.in;
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.in;
    EXPECT_EQ(t->nanoseconds(), c.nanos) << c.in;
  }
}

TEST(DateTime, RefusesWhatIsNotRfc3339) {
  // Refused are a missing time or offset, a space separator, and missing seconds or fraction
  // digits. So are offsets without a colon or with a one-digit hour, offset hour 24 or minute 60,
  // and impossible dates (Feb 29 in 2025, April 31). Hour 24, minute 60 and second 61 are refused
  // too, as are surrounding text, a sign or short year, letters in a number, and slashes.
  for (const char* bad : {
           "", "2026-12-12", "2026-12-12T18:36:11", "2026-12-12 18:36:11Z", "2026-12-12T18:36Z",
           "2026-12-12T18:36:11.Z", "2026-12-12T18:36:11+0200", "2026-12-12T18:36:11+2:00", "2026-12-12T18:36:11+24:00",
           "2026-12-12T18:36:11+01:60", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2025-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z", "2026-12-12T24:00:00Z", "2026-12-12T23:60:00Z", "2026-12-12T23:59:61Z",
           "2026-12-12T18:36:11Zx", "2026-12-12T18:36:11Z ", " 2026-12-12T18:36:11Z", "+2026-12-12T18:36:11Z",
           "2026-1a-12T18:36:11Z", "26-12-12T18:36:11Z", "2026/12/12T18:36:11Z",
       }) {
    EXPECT_FALSE(DateTime::parse(bad).has_value()) << bad;
  }
}

// `a` and `b` are the same instant written in different offsets. `d` is 17:59:59.999999999 UTC,
// one nanosecond before `b`.
TEST(DateTime, ComparesInstantsWhateverTheOffset) {
  const auto a = *DateTime::parse("2026-12-12T20:00:00+02:00");
  const auto b = *DateTime::parse("2026-12-12T18:00:00Z");
  const auto c = *DateTime::parse("2026-12-12T18:00:00.000000001Z");
  const auto d = *DateTime::parse("2026-12-12T12:59:59.999999999-05:00");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.text(), b.text());
  EXPECT_LT(b, c);
  EXPECT_GT(c, a);
  EXPECT_LT(d, b);
}

TEST(DateTime, ShiftsAndTakesTheClock) {
  const auto t = *DateTime::parse("2026-12-12T18:00:00.25+01:00");
  // Shifting keeps `+01:00`. From 18:00:00.25, -750 ms gives 17:59:59.5, and +750 ms lands on a
  // whole second, so the fraction disappears.
  EXPECT_EQ(t.plus(-60s).text(), "2026-12-12T17:59:00.25+01:00");
  EXPECT_EQ(t.plus(-750ms).text(), "2026-12-12T17:59:59.5+01:00");
  EXPECT_EQ(t.plus(750ms).text(), "2026-12-12T18:00:01+01:00");
  EXPECT_EQ(t.plus(24h).text(), "2026-12-13T18:00:00.25+01:00");

  const std::chrono::sys_time<std::chrono::nanoseconds> now{std::chrono::seconds(1'797'100'571) + 42ns};
  const auto u = DateTime::utc(now);
  EXPECT_EQ(u.text(), "2026-12-12T18:36:11.000000042Z");
  // At -1 ns the seconds floor to -1 and the nanoseconds stay positive at 999999999.
  const std::chrono::sys_time<std::chrono::nanoseconds> before{std::chrono::nanoseconds(-1)};
  EXPECT_EQ(DateTime::utc(before).text(), "1969-12-31T23:59:59.999999999Z");

  // The cache rule: valid when expiresAt minus 60 s is strictly later than now.
  const auto expires = DateTime::utc(now).plus(61s);
  // `now` + 61 s - 60 s is one second after `now`, so it counts as valid. With 60 s the result
  // equals `now`, which is not strictly later, so it does not.
  EXPECT_GT(expires.plus(-60s), u);
  EXPECT_FALSE(DateTime::utc(now).plus(60s).plus(-60s) > u);
}

TEST(DateTime, CivilDates) {
  using support::time::valid_date;
  // 2000 is a leap year because it divides by 400, while 1900 divides by 100 but not 400.
  EXPECT_TRUE(valid_date(2000, 2, 29));
  EXPECT_FALSE(valid_date(1900, 2, 29));
  EXPECT_FALSE(valid_date(2026, 6, 31));
  // Day 0 is 1970-01-01, day 59 is 1970-03-01, day 11016 is 2000-02-29, and -1 crosses into 1969.
  // The outer values reach below year 1 and up to 9999-12-31.
  for (std::int64_t days : {-719'468LL, -1LL, 0LL, 59LL, 11'016LL, 2'932'896LL}) {
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    support::time::civil_from_days(days, y, m, d);
    EXPECT_EQ(support::time::days_from_civil(y, m, d), days);
  }
}
