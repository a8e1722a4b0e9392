/*
 * Tests read_feed and read_feed_text, which turn the updater configuration section into a Feed.
 * They cover the built-in section and the object form, where missing fields take defaults and
 * unknown keys are skipped. They also cover a positional array form and inputs that must fail with
 * an error naming what went wrong.
 */
#include "lm_desktop/update_feed.hpp"

#include <gtest/gtest.h>

#include "shell/config.hpp"

namespace {

using lm_desktop::update::read_feed;
using lm_desktop::update::read_feed_text;

// The section shipped in the build configuration must read, point at one HTTPS feed, carry a key,
// require signed versions and leave every dangerous switch off.
TEST(Feed, TheBuiltInSectionReads) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  auto section = config->section("updater");
  ASSERT_TRUE(section.has_value());
  auto feed = read_feed(*section);
  ASSERT_TRUE(feed.has_value()) << feed.error();
  ASSERT_EQ(feed->endpoints.size(), 1u);
  EXPECT_EQ(feed->endpoints[0].scheme(), "https");
  EXPECT_EQ(feed->endpoints[0].path(), "/feeds/desktop/latest.json");
  EXPECT_EQ(feed->pubkey.size(), 152u);
  EXPECT_TRUE(feed->require_signed_version);
  EXPECT_FALSE(feed->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(feed->dangerous_accept_invalid_certs);
  EXPECT_FALSE(feed->dangerous_accept_invalid_hostnames);
}

TEST(Feed, ObjectFormTakesDefaultsAndSkipsUnknownKeys) {
  // An empty object is valid, and every field falls back to a default: no endpoints, an empty key,
  // unsigned versions allowed.
  auto empty = read_feed_text("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->endpoints.empty());
  EXPECT_EQ(empty->pubkey, "");
  EXPECT_FALSE(empty->require_signed_version);

  // The unknown "windows" key is skipped. The plain-HTTP loopback endpoint is still read: reading
  // only parses and does not judge transport.
  auto some = read_feed_text(R"({"pubkey":"k","windows":{"x":1},"dangerousAcceptInvalidCerts":true,
                                  "endpoints":["https://a.example/feeds/desktop/latest.json","http://127.0.0.1:8/f"]})");
  ASSERT_TRUE(some.has_value()) << some.error();
  EXPECT_EQ(some->pubkey, "k");
  EXPECT_TRUE(some->dangerous_accept_invalid_certs);
  ASSERT_EQ(some->endpoints.size(), 2u);
  EXPECT_EQ(some->endpoints[1].href(), "http://127.0.0.1:8/f");
}

TEST(Feed, ArrayFormGivesTheValuesInOrder) {
  // Positions are endpoints, key, requireSignedVersion, then the insecure-transport,
  // invalid-certificate and invalid-hostname flags; the true/true/false/true pattern shows each
  // lands in its own field.
  auto all = read_feed_text(R"([["https://a.example/x"], "k", true, true, false, true])");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->endpoints.size(), 1u);
  EXPECT_EQ(all->pubkey, "k");
  EXPECT_TRUE(all->require_signed_version);
  EXPECT_TRUE(all->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(all->dangerous_accept_invalid_certs);
  EXPECT_TRUE(all->dangerous_accept_invalid_hostnames);

  // A shorter array leaves the later fields at their defaults, and even an empty array reads.
  auto short_form = read_feed_text(R"([[], "k"])");
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  EXPECT_EQ(short_form->pubkey, "k");
  EXPECT_FALSE(short_form->require_signed_version);

  EXPECT_TRUE(read_feed_text("[]").has_value());
}

TEST(Feed, UnreadableSections) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The cases cover a duplicated key, wrong value types, a URL that does not parse, and a scalar
  // root, whose error names struct Feed. The last is an array with a seventh element, which must
  // be refused.
  const std::vector<Case> cases = {
      {R"({"pubkey":"a","pubkey":"b"})", "pubkey"},
      {R"({"pubkey":5})", "expected a string"},
      {R"({"requireSignedVersion":"yes"})", "expected a boolean"},
      {R"({"endpoints":"https://a.example/"})", "expected a sequence"},
      {R"({"endpoints":["not a url"]})", "string \"not a url\""},
      {R"({"endpoints":["https://a.example/", 7]})", "expected a string"},
      {R"("updater")", "struct Feed"},
      {"42", "struct Feed"},
      {"null", "struct Feed"},
      {"true", "struct Feed"},
      {R"([[], "k", true, false, false, false, "extra"])", ""},
  };
  for (const auto& c : cases) {
    auto feed = read_feed_text(c.text);
    ASSERT_FALSE(feed.has_value()) << c.text;
    // An empty error_part is found at position 0, so the last case only checks that reading fails.
    EXPECT_NE(feed.error().find(c.error_part), std::string::npos) << c.text << " gave " << feed.error();
  }
}

}  // namespace
