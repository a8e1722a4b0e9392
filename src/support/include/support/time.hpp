#pragma once
// RFC 3339 date-times that keep the offset they were written with: compared as instants, written
// back with the same instant and offset.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::time {

class DateTime {
 public:
  // "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "t" and "z" are taken like "T" and "Z".
  // The fraction may have any number of digits; digits past nanoseconds are dropped. A leap
  // second (:60) is taken as the first instant of the next minute.
  static std::optional<DateTime> parse(std::string_view text);

  // The instant in UTC (offset zero).
  static DateTime utc(std::chrono::sys_time<std::chrono::nanoseconds> instant);

  // Written as RFC 3339 with the offset kept: "Z" for offset zero, else "+hh:mm"/"-hh:mm"; the
  // fraction of a second only when it is not zero, without trailing zeros.
  std::string text() const;

  // The same offset, shifted in time.
  DateTime plus(std::chrono::nanoseconds delta) const;

  // Seconds since 1970-01-01T00:00:00Z and the nanoseconds within that second.
  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanoseconds() const { return nanos_; }
  // The offset from UTC in minutes (east positive).
  int offset_minutes() const { return offset_; }

  // Comparisons are of instants: the same instant written with two offsets is equal.
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
  int offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and the reverse (for cookie dates too).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);
// Whether the day exists in that month of that year.
bool valid_date(std::int64_t year, unsigned month, unsigned day);

}  // namespace support::time
