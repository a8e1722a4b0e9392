#pragma once
// HTTP cookies as user agents read them (RFC 6265 section 5.2): Set-Cookie values in, Set-Cookie
// and Cookie header values out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::cookies {

enum class SameSite { Strict, Lax, None };

struct Cookie {
  std::string name;
  std::string value;
  // Lower-cased, without a leading "."; an empty Domain attribute is ignored.
  std::optional<std::string> domain;
  // Only a value that begins with "/"; none means the request's default path.
  std::optional<std::string> path;
  bool secure = false;
  bool http_only = false;
  // None when absent or of an unknown value (the browser's default then applies).
  std::optional<SameSite> same_site;
  std::optional<std::chrono::sys_seconds> expires;
  // Seconds; zero or less means "expire at once" and is kept as 0.
  std::optional<std::int64_t> max_age;

  // Kept past the browser session: it has an expiry date or a Max-Age.
  bool persistent() const { return expires.has_value() || max_age.has_value(); }
};

// Reads one Set-Cookie value. Attribute names are case-insensitive and the last valid one of a
// name wins; attributes that are unknown or invalid (a Max-Age that is no integer, an Expires
// that is no cookie date) are ignored. Nothing when the value is no cookie: no "=" before the
// first ";", an empty name, or a control character other than tab anywhere.
std::optional<Cookie> parse_set_cookie(std::string_view header);

// A cookie date in any of the forms browsers accept (RFC 6265 section 5.1.1), such as
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::sys_seconds when);

// A Set-Cookie value for the cookie: "name=value" and the attributes it has, in the order
// Domain, Path, Expires, Max-Age, Secure, HttpOnly, SameSite.
std::string format_set_cookie(const Cookie& cookie);

// The Cookie request header value for one cookie: "name=value".
std::string cookie_header(std::string_view name, std::string_view value);

}  // namespace support::cookies
