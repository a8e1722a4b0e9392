/*
 * Converts between timestamp text of the form shown in parse and DateTime values that hold whole
 * seconds since 1970-01-01T00:00:00Z, a nanosecond fraction and the UTC offset in minutes the text
 * carried. Parsing checks fixed-position fields, turns the civil date into a day count with
 * days_from_civil and subtracts the offset, so seconds_ names the UTC instant. text() adds the
 * offset back and splits the days again with civil_from_days. floor_div makes every split of an
 * instant before 1970 round toward minus infinity.
 */
#include "support/time.hpp"

#include <cstdio>

namespace support::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A field that runs past the end counts as a failure, so callers may probe fixed positions
  // without checking the length first.
  if (pos + n > s.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return value;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward minus infinity, unlike the built-in division: floor_div(-1, 86400) is -1, because
// -1 / 86400 is 0 with a nonzero remainder of the opposite sign.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

}  // namespace

// Counts days from 1970-01-01, with the year starting in March so the leap day falls last. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy (1530+2)/5 = 306, doe 134685+92-3+306 = 135080,
// and 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

// Inverse of days_from_civil. For z = 0: z becomes 719468, era 4, doe 135080, yoe 134991/365 =
// 369, doy 306, mp 10, day 1, month 1, year 369+1600+1 = 1970.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

bool valid_date(std::int64_t year, unsigned month, unsigned day) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Only February depends on the year; every other month takes its length from the table.
  const unsigned last = month == 2 && leap_year(year) ? 29 : kDays[month - 1];
  return day <= last;
}

std::optional<DateTime> DateTime::parse(std::string_view s) {
  // 2026-12-12T18:36:11[.f](Z|+hh:mm)
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The digit reads above succeeded up to index 18, so the text is at least 19 bytes long and
  // these indexed reads stay in range.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  // A second of 60 is accepted and yields the same instant as second 0 of the following minute.
  if (!valid_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each fraction digit is worth a tenth of the one before it. After nine digits scale reaches
    // 0, so further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required, so text that ends right after the seconds or the fraction is
  // refused.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const auto oh = digits(s, pos + 1, 2);
    const auto om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" gives offset -330 minutes.
    offset = static_cast<int>(*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  DateTime t;
  // Local time minus the offset gives UTC. 18:36 at +01:00 is stored as 17:36 UTC.
  t.seconds_ = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second -
               static_cast<std::int64_t>(offset) * 60;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

DateTime DateTime::utc(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  const std::int64_t ns = instant.time_since_epoch().count();
  DateTime t;
  t.seconds_ = floor_div(ns, kNanosPerSecond);
  // floor_div keeps nanos_ in [0, 1e9) even for instants before 1970. -1 ns becomes seconds -1 and
  // nanos 999999999.
  t.nanos_ = static_cast<std::uint32_t>(ns - t.seconds_ * kNanosPerSecond);
  return t;
}

DateTime DateTime::plus(std::chrono::nanoseconds delta) const {
  const std::int64_t d = delta.count();
  std::int64_t secs = floor_div(d, kNanosPerSecond);
  // The remainder part is in [0, 1e9) and nanos_ is below 1e9, so the sum stays under 2e9 and a
  // single carry is enough.
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) + (d - secs * kNanosPerSecond);
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++secs;
  }
  DateTime t = *this;
  t.seconds_ = seconds_ + secs;
  t.nanos_ = static_cast<std::uint32_t>(nanos);
  return t;
}

std::string DateTime::text() const {
  // Renders in the stored offset rather than in UTC, so the offset the text was parsed with comes
  // back out.
  const std::int64_t local = seconds_ + static_cast<std::int64_t>(offset_) * 60;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t in_day = local - days * kSecondsPerDay;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  std::string out = buf;
  // The nine-digit fraction is stripped of trailing zeros: 500000000 prints as ".5".
  if (nanos_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", nanos_);
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  // A zero offset prints as 'Z', so "+00:00" text comes back as "Z".
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int magnitude = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out += buf;
  }
  return out;
}

}  // namespace support::time
