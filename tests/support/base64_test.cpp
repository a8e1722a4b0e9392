/*
 * Tests the URL-safe Base64 codec and the random token source built on it. Encoding must match the
 * padding-free test vectors. Decoding must refuse anything but canonical unpadded text in the URL
 * alphabet. Every length from 0 to 69 bytes must round-trip.
 */
#include "support/base64.hpp"
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace base64 = support::base64;

namespace {
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64Url, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 test vectors, with the padding left off.
  const struct {
    const char* raw;
    const char* text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode_url(bytes_of(c.raw)), c.text);
    auto back = base64::decode_url(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, bytes_of(c.raw));
  }
  // The two characters that differ from standard Base64.
  const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64::encode_url(high), "-_-_");
  EXPECT_EQ(base64::decode_url("-_-_"), high);
}

TEST(Base64Url, DecodingIsStrict) {
  // Refused here: any '=' padding, a length that leaves one character over, spare low bits that
  // are not zero ("Zh" and "Zm9" fill whole bytes only if their last character's unused bits are
  // zero), the standard alphabet's '+' and '/', whitespace, and non-ASCII bytes.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "+/+/", "Zm 9v", "Zm9v\n", "Zm9v=", "Zm\xC3\xA9"}) {
    EXPECT_FALSE(base64::decode_url(bad).has_value()) << bad;
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::vector<std::uint8_t> raw;
  for (int n = 0; n < 70; ++n) {
    auto text = base64::encode_url(raw);
    // Unpadded length is ceil(4n/3): 1 byte gives 2 characters, 2 give 3, and 3 give 4.
    EXPECT_EQ(text.size(), (raw.size() * 4 + 2) / 3);
    EXPECT_EQ(base64::decode_url(text), raw);
    // The byte is appended after the checks, so the first pass covers the empty input; n * 37 + 11
    // wraps modulo 256 when cast.
    raw.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(RandomToken, ThirtyTwoBytesGiveFortyThreeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = support::random::token(32);
    ASSERT_TRUE(token.has_value());
    // 32 bytes are 256 bits, so (32 * 4 + 2) / 3 gives 43 characters with no padding.
    EXPECT_EQ(token->size(), 43U);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    auto raw = base64::decode_url(*token);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32U);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20U);
  auto none = support::random::bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}
