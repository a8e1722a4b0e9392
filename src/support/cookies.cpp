/*
 * Parses Set-Cookie header values into Cookie records and writes them back out, together with the
 * cookie-date parser and the HTTP-date formatter. parse_set_cookie splits off the name=value pair
 * and passes each ';'-separated attribute to apply_attribute, which calls parse_cookie_date for
 * Expires. parse_cookie_date splits text on a fixed delimiter set and gives each token to the
 * first unfilled field it matches, trying time, then day, then month, then year. format_set_cookie
 * rebuilds the header through cookie_header and format_http_date, and uses the time:: helpers to
 * convert between day counts and civil dates.
 */
#include "support/cookies.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <vector>

#include "support/time.hpp"

namespace support::cookies {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only, so comparisons do not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The delimiters between the tokens of a cookie date.
bool is_date_delimiter(unsigned char c) {
  // Tab, space through '/', ';' through '@', '[' through '`', and '{' through '~' separate tokens;
  // digits, letters, ':' and bytes above 0x7E stay inside a token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads 1 to `most` digits at the start of the token, followed by the end or a non-digit.
std::optional<unsigned> leading_digits(std::string_view token, std::size_t least, std::size_t most, std::size_t& used) {
  std::size_t n = 0;
  unsigned value = 0;
  while (n < token.size() && is_digit(token[n])) {
    // A digit beyond `most` rejects the whole token rather than truncating it: "123" with most 2
    // fails instead of reading 12.
    if (n == most) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(token[n] - '0');
    ++n;
  }
  // `least` lets the year demand two digits while the day accepts one.
  if (n < least) return std::nullopt;
  used = n;
  return value;
}

// time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT [ non-digit *OCTET ]
bool match_time(std::string_view token, unsigned& h, unsigned& m, unsigned& s) {
  std::size_t used = 0;
  auto hh = leading_digits(token, 1, 2, used);
  // "9:05:3" yields 9, 5, 3; text after the seconds is allowed only after a non-digit, so
  // "12:00:00Z" matches but "12:00:007" does not.
  if (!hh || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto mm = leading_digits(token, 1, 2, used);
  if (!mm || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto ss = leading_digits(token, 1, 2, used);
  if (!ss) return false;
  h = *hh;
  m = *mm;
  s = *ss;
  return true;
}

std::optional<unsigned> match_month(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters are compared, so "January" and "Junk" match as 1 and 6.
  if (token.size() < 3) return std::nullopt;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (iequals(token.substr(0, 3), kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

bool has_control(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only control character allowed.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text) {
  bool found_time = false;
  bool found_day = false;
  bool found_month = false;
  bool found_year = false;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned day = 0;
  unsigned month = 0;
  unsigned year = 0;

  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view token = text.substr(start, i - start);
    // An empty token occurs only after trailing delimiters at the end, and the loop then ends.
    if (token.empty()) continue;

    std::size_t used = 0;
    // Tokens matching no open field, such as "Wed" or "GMT", are skipped. In "Wed, 09 Jun 2021
    // 10:18:14 GMT", "09" fills the day. "2021" is too long for a day and not a month, so it fills
    // the year.
    if (!found_time && match_time(token, hour, minute, second)) {
      found_time = true;
      continue;
    }
    if (!found_day) {
      if (auto d = leading_digits(token, 1, 2, used)) {
        day = *d;
        found_day = true;
        continue;
      }
    }
    if (!found_month) {
      if (auto m = match_month(token)) {
        month = *m;
        found_month = true;
        continue;
      }
    }
    if (!found_year) {
      if (auto y = leading_digits(token, 2, 4, used)) {
        year = *y;
        found_year = true;
      }
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  // Two-digit years: 70 to 99 become 19xx and 0 to 69 become 20xx, so 21 gives 2021 and 94 gives
  // 1994; a three-digit year such as 100 is left alone and then fails the 1601 bound.
  if (year >= 70 && year <= 99) year += 1900;
  if (year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!time::valid_date(year, month, day)) return std::nullopt;
  const std::int64_t days = time::days_from_civil(year, month, day);
  return std::chrono::sys_seconds(std::chrono::seconds(days * 86'400 + hour * 3600 + minute * 60 + second));
}

namespace {

// Applies one cookie attribute; a later valid attribute of a name replaces an earlier one.
void apply_attribute(Cookie& cookie, std::string_view av) {
  const std::size_t eq = av.find('=');
  const std::string_view name = trim(av.substr(0, eq));
  // An attribute without '=' gets an empty value, as with "Secure".
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(av.substr(eq + 1));

  if (iequals(name, "expires")) {
    // An Expires that does not parse keeps any earlier value.
    if (auto when = parse_cookie_date(value)) cookie.expires = when;
  } else if (iequals(name, "max-age")) {
    // An optional "-" then digits only; anything else leaves the attribute out.
    std::string_view digits = value;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::int64_t seconds = 0;
    for (char c : digits) {
      if (!is_digit(c)) {
        ok = false;
        break;
      }
      // An overflow saturates at the int64 maximum instead of wrapping.
      if (seconds > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
        seconds = std::numeric_limits<std::int64_t>::max();
      } else {
        seconds = seconds * 10 + (c - '0');
      }
    }
    // Any negative value is stored as 0 ("-5" gives 0); "-" alone or "12a" leaves max_age as it
    // was.
    if (ok) cookie.max_age = negative ? 0 : seconds;
  } else if (iequals(name, "domain")) {
    if (!value.empty()) {
      std::string_view d = value;
      // ".Example.COM" is stored as "example.com"; an empty value keeps any earlier domain.
      if (d.front() == '.') d.remove_prefix(1);
      std::string lowered;
      for (char c : d) lowered.push_back(lower(c));
      cookie.domain = std::move(lowered);
    }
  } else if (iequals(name, "path")) {
    // A path that does not start with '/' clears an earlier path instead of keeping it.
    if (!value.empty() && value.front() == '/') {
      cookie.path = std::string(value);
    } else {
      cookie.path.reset();
    }
  } else if (iequals(name, "secure")) {
    cookie.secure = true;
  } else if (iequals(name, "httponly")) {
    cookie.http_only = true;
  } else if (iequals(name, "samesite")) {
    if (iequals(value, "strict")) {
      cookie.same_site = SameSite::Strict;
    } else if (iequals(value, "lax")) {
      cookie.same_site = SameSite::Lax;
    } else if (iequals(value, "none")) {
      cookie.same_site = SameSite::None;
    } else {
      // An unknown SameSite value clears an earlier one.
      cookie.same_site.reset();
    }
  }
}

}  // namespace

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  // A control character anywhere rejects the whole header.
  if (has_control(header)) return std::nullopt;
  const std::size_t semicolon = header.find(';');
  const std::string_view pair = header.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  // The pair needs '=' but may have an empty value: "a=" is accepted, while "a" and "=x" are not.
  if (equals == std::string_view::npos) return std::nullopt;
  Cookie cookie;
  cookie.name = std::string(trim(pair.substr(0, equals)));
  cookie.value = std::string(trim(pair.substr(equals + 1)));
  if (cookie.name.empty()) return std::nullopt;

  if (semicolon != std::string_view::npos) {
    std::string_view rest = header.substr(semicolon + 1);
    for (;;) {
      const std::size_t next = rest.find(';');
      // Every segment is applied, including empty ones and unknown names, which change nothing:
      // "a=b; ; Secure" only sets secure.
      apply_attribute(cookie, rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return cookie;
}

std::string format_http_date(std::chrono::sys_seconds when) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t t = when.time_since_epoch().count();
  // Floor division, so negative times land on the day before: t = -1 gives days -1 and secs 86399,
  // which is 23:59:59.
  std::int64_t days = t / 86'400;
  std::int64_t secs = t % 86'400;
  if (secs < 0) {
    secs += 86'400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  time::civil_from_days(days, year, month, day);
  // Day 0 is treated as a Thursday, matching kDays. Adding 7 keeps negative remainders in range,
  // so days -1 gives index 6, "Wed".
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[weekday], day, kMonths[month - 1],
                static_cast<long long>(year), static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::string format_set_cookie(const Cookie& cookie) {
  // Name and value are written exactly as stored, without quoting or escaping.
  std::string out = cookie_header(cookie.name, cookie.value);
  if (cookie.domain) out += "; Domain=" + *cookie.domain;
  if (cookie.path) out += "; Path=" + *cookie.path;
  if (cookie.expires) out += "; Expires=" + format_http_date(*cookie.expires);
  // A Max-Age of 0 is still written, because only an empty optional leaves it out.
  if (cookie.max_age) out += "; Max-Age=" + std::to_string(*cookie.max_age);
  if (cookie.secure) out += "; Secure";
  if (cookie.http_only) out += "; HttpOnly";
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case SameSite::Strict: out += "; SameSite=Strict"; break;
      case SameSite::Lax: out += "; SameSite=Lax"; break;
      case SameSite::None: out += "; SameSite=None"; break;
    }
  }
  return out;
}

std::string cookie_header(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

}  // namespace support::cookies
