/*
 * Tests cookie parsing and formatting. parse_cookie_date reads the loose date forms browsers take
 * and refuses impossible ones. parse_set_cookie turns a Set-Cookie header value into a Cookie with
 * a trimmed name and value and checked attributes. format_set_cookie writes a Cookie back in a
 * fixed attribute order that parses to the same text. Each case list pairs an input with what it
 * must yield, and each failure prints the input that caused it.
 */
#include "support/cookies.hpp"

#include <gtest/gtest.h>

namespace cookies = support::cookies;
using cookies::SameSite;
using std::chrono::seconds;
using std::chrono::sys_seconds;

namespace {
// 1994-11-06T08:49:37Z
constexpr sys_seconds kRfcExample{seconds(784'111'777)};
}  // namespace

TEST(CookieDate, AcceptsTheFormsBrowsersAccept) {
  const struct {
    const char* text;
    // Expected seconds since the Unix epoch, negative before 1970; 1601 is the earliest year that
    // parses, as the refused 1600 case below shows.
    std::int64_t unix_seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784'111'777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784'111'777},
      {"Sun Nov  6 08:49:37 1994", 784'111'777},
      {"sun, 6 nov 1994 8:49:37 gmt", 784'111'777},
      {"06 November 1994 08:49:37", 784'111'777},
      {"1994 Nov 6 08:49:37", 784'111'777},  // the year is the first 2-4 digit token after the day
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 01-Jan-69 00:00:00 GMT", 3'124'224'000},    // two-digit 69 is 2069
      {"Thu, 01-Jan-70 00:00:00 GMT", 0},                 // two-digit 70 is 1970
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799},
      {"Mon, 01 Jan 1601 00:00:00 GMT", -11'644'473'600},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1'709'208'000},
      {"08:49:37GMT 06 Nov 1994", 784'111'777},           // time with a suffix
      {"06 Nov 1994 08:49:37 08:00:00", 784'111'777},     // only the first time counts
  };
  for (const auto& c : cases) {
    auto when = cookies::parse_cookie_date(c.text);
    ASSERT_TRUE(when.has_value()) << c.text;
    EXPECT_EQ(when->time_since_epoch().count(), c.unix_seconds) << c.text;
  }
}

TEST(CookieDate, RefusesIncompleteOrImpossibleDates) {
  // Refused: a missing time, day, month or year; day 0 or 32; a year before 1601; hour 24, minute
  // 60 or second 60; 30 February, and 29 February of the non-leap 2025; a five-digit year or
  // three-digit day; ISO 8601 text; and a lone number.
  for (const char* bad : {
           "", "Sun, 06 Nov 1994", "Sun, Nov 1994 08:49:37 GMT", "Sun, 06 1994 08:49:37 GMT", "Sun, 06 Nov 08:49:37 GMT",
           "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1600 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
           "Fri, 30 Feb 2024 00:00:00 GMT", "Sat, 29 Feb 2025 00:00:00 GMT", "Sun, 06 Nov 19945 08:49:37 GMT",
           "Sun, 006 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "0",
       }) {
    EXPECT_FALSE(cookies::parse_cookie_date(bad).has_value()) << bad;
  }
}

TEST(SetCookie, ReadsNameValueAndAttributes) {
  // Spaces around the name and value are trimmed, but the value keeps its inner '='; Domain loses
  // its leading dot and is lower-cased.
  auto c = cookies::parse_set_cookie(
      " __Host-lm_sign_in = a.b=c ; Path=/; Secure; HttpOnly; SameSite=Lax; Domain=.Example.COM; "
      "Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=3600");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "__Host-lm_sign_in");
  EXPECT_EQ(c->value, "a.b=c");
  EXPECT_EQ(c->path, "/");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, SameSite::Lax);
  EXPECT_EQ(c->domain, "example.com");
  EXPECT_EQ(c->expires, kRfcExample);
  EXPECT_EQ(c->max_age, 3600);
  // With Expires and Max-Age set, the cookie counts as persistent; the bare cookie below has
  // neither and does not.
  EXPECT_TRUE(c->persistent());

  auto bare = cookies::parse_set_cookie("lm_session=tok");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->value, "tok");
  EXPECT_FALSE(bare->secure);
  EXPECT_FALSE(bare->http_only);
  EXPECT_FALSE(bare->path.has_value());
  EXPECT_FALSE(bare->domain.has_value());
  EXPECT_FALSE(bare->same_site.has_value());
  EXPECT_FALSE(bare->persistent());
}

// These headers yield no cookie at all: no '=', a name that is empty after trimming, or a control
// character anywhere, including a CR LF that would start a second header or a DEL inside an
// attribute. An empty value is allowed, quotes stay part of the value, inner spaces stay, and tabs
// are trimmed like spaces.
TEST(SetCookie, WhatIsNoCookie) {
  const struct {
    const char* header;
    bool cookie;
    const char* name;
    const char* value;
  } cases[] = {
      {"novalue", false, "", ""},
      {"novalue; a=b", false, "", ""},
      {"=value", false, "", ""},
      {" \t=value", false, "", ""},
      {"a\x01=b", false, "", ""},
      {"a=b\r\nSet-Cookie: c=d", false, "", ""},
      {"a=b; Path=/\x7f", false, "", ""},
      {"a=", true, "a", ""},
      {"a= ; Secure", true, "a", ""},
      {"a=\"quoted\"", true, "a", "\"quoted\""},
      {"a=b c", true, "a", "b c"},
      {"a\t=\tb\t", true, "a", "b"},
      {"a=b;", true, "a", "b"},
      {"a=b=c", true, "a", "b=c"},
  };
  for (const auto& c : cases) {
    auto parsed = cookies::parse_set_cookie(c.header);
    ASSERT_EQ(parsed.has_value(), c.cookie) << c.header;
    if (parsed) {
      EXPECT_EQ(parsed->name, c.name) << c.header;
      EXPECT_EQ(parsed->value, c.value) << c.header;
    }
  }
}

// Each case checks every attribute field, so a rule for one field must leave the others at their
// defaults. Max-Age takes only an optional leading minus: '+5' and an empty value are ignored,
// surrounding spaces are trimmed, -1 becomes 0, and a value past the int64 range saturates at its
// maximum. An invalid Path or SameSite clears an earlier valid one, while an invalid Max-Age or
// Expires or an empty Domain leaves the earlier one standing.
TEST(SetCookie, AttributeRules) {
  const struct {
    const char* header;
    std::optional<std::int64_t> max_age;
    std::optional<std::string> path;
    std::optional<std::string> domain;
    std::optional<SameSite> same_site;
    std::optional<sys_seconds> expires;
    bool secure;
    bool http_only;
  } cases[] = {
      // case-insensitive names, last valid one wins
      {"a=b; max-age=10; MAX-AGE=20", 20, {}, {}, {}, {}, false, false},
      // an invalid Max-Age is ignored and leaves an earlier one standing
      {"a=b; Max-Age=10; Max-Age=1x", 10, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=", {}, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=+5", {}, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=-", {}, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age= 7 ", 7, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=0", 0, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=-1", 0, {}, {}, {}, {}, false, false},
      {"a=b; Max-Age=99999999999999999999999", std::numeric_limits<std::int64_t>::max(), {}, {}, {}, {}, false, false},
      // Path must begin with "/"; a later bad one puts the default back
      {"a=b; path=/x/y", {}, "/x/y", {}, {}, {}, false, false},
      {"a=b; Path=/x; Path=y", {}, {}, {}, {}, {}, false, false},
      {"a=b; Path=", {}, {}, {}, {}, {}, false, false},
      // an empty Domain is ignored; a leading dot goes, the rest is lower-cased
      {"a=b; Domain=A.test; Domain=", {}, {}, "a.test", {}, {}, false, false},
      {"a=b; DOMAIN=..x.Test", {}, {}, ".x.test", {}, {}, false, false},
      // SameSite values case-insensitive; an unknown value leaves the default
      {"a=b; samesite=STRICT", {}, {}, {}, SameSite::Strict, {}, false, false},
      {"a=b; SameSite=None; Secure", {}, {}, {}, SameSite::None, {}, true, false},
      {"a=b; SameSite=Lax; SameSite=bogus", {}, {}, {}, {}, {}, false, false},
      {"a=b; SameSite", {}, {}, {}, {}, {}, false, false},
      // flags count whatever value they carry
      {"a=b; secure=false; HTTPONLY=no", {}, {}, {}, {}, {}, true, true},
      // Expires: an invalid date is ignored, the last valid one counts
      {"a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=garbage", {}, {}, {}, {}, kRfcExample, false, false},
      {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT; expires=Sun, 06 Nov 1994 08:49:37 GMT", {}, {}, {}, {}, kRfcExample, false, false},
      // unknown attributes and empty pieces are skipped
      {"a=b; ; Partitioned; Priority=High; =x; Secure", {}, {}, {}, {}, {}, true, false},
  };
  for (const auto& c : cases) {
    auto parsed = cookies::parse_set_cookie(c.header);
    ASSERT_TRUE(parsed.has_value()) << c.header;
    EXPECT_EQ(parsed->max_age, c.max_age) << c.header;
    EXPECT_EQ(parsed->path, c.path) << c.header;
    // Only one leading dot is removed: '..x.Test' becomes '.x.test'.
    EXPECT_EQ(parsed->domain, c.domain) << c.header;
    EXPECT_EQ(parsed->same_site, c.same_site) << c.header;
    EXPECT_EQ(parsed->expires, c.expires) << c.header;
    // Secure and HttpOnly are set by their name alone, so 'secure=false' still sets the flag.
    EXPECT_EQ(parsed->secure, c.secure) << c.header;
    EXPECT_EQ(parsed->http_only, c.http_only) << c.header;
  }
}

TEST(SetCookie, BuildsHeaderValuesThatReadBack) {
  cookies::Cookie session;
  session.name = "__Host-lm_session";
  session.value = "tok";
  session.domain = "org.example";
  session.path = "/";
  session.secure = true;
  session.http_only = true;
  session.same_site = SameSite::Lax;
  // Attributes are written in a fixed order: Domain, Path, Expires, Max-Age, Secure, HttpOnly,
  // SameSite. Expires and Max-Age are left out when unset, as the expected text shows.
  const std::string text = cookies::format_set_cookie(session);
  EXPECT_EQ(text, "__Host-lm_session=tok; Domain=org.example; Path=/; Secure; HttpOnly; SameSite=Lax");
  auto back = cookies::parse_set_cookie(text);
  ASSERT_TRUE(back.has_value());
  // Formatting the parsed result gives the same text, so parse and format agree on every field set
  // here.
  EXPECT_EQ(cookies::format_set_cookie(*back), text);
  EXPECT_FALSE(back->persistent());

  cookies::Cookie kept = session;
  kept.expires = kRfcExample;
  kept.max_age = 60;
  kept.same_site = SameSite::Strict;
  const std::string kept_text = cookies::format_set_cookie(kept);
  EXPECT_EQ(kept_text,
            "__Host-lm_session=tok; Domain=org.example; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60; "
            "Secure; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookies::parse_set_cookie(kept_text)->expires, kRfcExample);

  EXPECT_EQ(cookies::cookie_header("lm_sign_in", "abc"), "lm_sign_in=abc");
  EXPECT_EQ(cookies::format_http_date(sys_seconds{seconds(0)}), "Thu, 01 Jan 1970 00:00:00 GMT");
  // One second before the epoch formats as the last second of 1969, so negative times count back
  // across the year boundary.
  EXPECT_EQ(cookies::format_http_date(sys_seconds{seconds(-1)}), "Wed, 31 Dec 1969 23:59:59 GMT");
}
