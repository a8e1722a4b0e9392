/*
 * Tests how a refusal code is checked against its proof. The proof is HMAC-SHA-256 keyed by the
 * SHA-256 of a key text, computed over the label, the 16 bytes of an attempt UUID and the code,
 * and written as hexadecimal. The helpers here rebuild that tag on their own with OpenSSL. The
 * tests then feed `verify` matching, altered and malformed inputs. They also cover the parts
 * `verify` relies on: `parse_uuid`, `key_hash`, `mac` and `hex_bytes`.
 */
#include "lm_types/refusal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace refusal = lm_types::refusal;

namespace {

// The same UUID twice: hyphenated as a caller would pass it, and as its 32 bare digits, which the
// helpers turn into the 16 attempt bytes the tag covers.
constexpr std::string_view kAttempt = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kAttemptDigits = "6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b";
// The key is hashed before use, so a text of any length, even an empty one, serves as a key.
constexpr std::string_view kKey = "sign-in cookie value";

// Turns each pair of digits into one byte, so "6f1c" gives 0x6f, 0x1c. It is only given
// kAttemptDigits or texts derived from it.
std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The tag as the organization makes it: HMAC-SHA-256 under SHA-256(key) over the given message,
// written as lower-case hexadecimal.
std::string tag_over(std::string_view key, std::string_view message) {
  // The HMAC key is the 32-byte digest of the key text, not the text itself.
  unsigned char digest[32];
  unsigned int digest_length = 0;
  EVP_Digest(key.data(), key.size(), digest, &digest_length, EVP_sha256(), nullptr);
  unsigned char tag[32];
  unsigned int tag_length = 0;
  HMAC(EVP_sha256(), digest, static_cast<int>(digest_length), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), tag, &tag_length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < tag_length; ++i) {
    // The high nibble is written first, so the byte 0x5b becomes "5b"; 32 bytes give 64 digits.
    out.push_back(kHex[tag[i] >> 4U]);
    out.push_back(kHex[tag[i] & 0xFU]);
  }
  return out;
}

// The parts are joined with no separators. `std::string(kLabel)` keeps the label's trailing zero
// byte because the view's size counts it.
std::string message(std::string_view attempt_hex, std::string_view code) {
  return std::string(refusal::kLabel) + bytes_of_hex(attempt_hex) + std::string(code);
}

// The key and attempt have defaults, so most tests vary only the code.
std::string proof(std::string_view code, std::string_view key = kKey, std::string_view attempt_hex = kAttemptDigits) {
  return tag_over(key, message(attempt_hex, code));
}

// Each byte goes through unsigned char, because `toupper` on a negative char value is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Pins the list at 13 codes of 6 to 16 characters, none of 11. The label has 36 characters and
// ends in a zero byte, which the "label without its zero byte" case shows is part of the signed
// text.
TEST(Refusal, TheCodeListIsFixed) {
  EXPECT_EQ(refusal::kCodes.size(), 13U);
  for (auto code : refusal::kCodes) {
    EXPECT_GE(code.size(), 6U);
    EXPECT_LE(code.size(), 16U);
    EXPECT_NE(code.size(), 11U);
  }
  EXPECT_EQ(refusal::kLabel.size(), 36U);
  EXPECT_EQ(refusal::kLabel.back(), '\0');
}

TEST(Refusal, EveryListedCodeVerifiesWithItsOwnTag) {
  for (auto code : refusal::kCodes) {
    // Copying the code gives the next check meaning: the accepted view must point into the list's
    // storage, not into `given`, so it stays valid after `given` is gone.
    const std::string given(code);  // a copy: the answer is the list's own text
    auto accepted = refusal::verify(kKey, kAttempt, given, proof(code));
    ASSERT_TRUE(accepted.has_value()) << code;
    EXPECT_EQ(*accepted, code);
    EXPECT_EQ(accepted->data(), code.data());
  }
}

TEST(Refusal, RefusesWhatTheOrganizationDidNotSign) {
  // The valid tag for "expired" under kKey and kAttempt. Cases that reuse it change only the key
  // or the attempt, so a refusal there can come only from that change.
  const std::string good = proof("expired");
  const struct {
    const char* what;
    std::string key, attempt, code, proof;
  } cases[] = {
      {"a code in capitals, even with its own tag", std::string(kKey), std::string(kAttempt), "Failed", proof("Failed")},
      {"a code with a trailing blank, even with its own tag", std::string(kKey), std::string(kAttempt), "failed ", proof("failed ")},
      {"a code outside the list", std::string(kKey), std::string(kAttempt), "custom", proof("custom")},
      {"an empty code", std::string(kKey), std::string(kAttempt), "", proof("")},
      {"the label without its zero byte",
       std::string(kKey), std::string(kAttempt), "expired",
       tag_over(kKey, std::string(refusal::kLabel.substr(0, 35)) + bytes_of_hex(kAttemptDigits) + "expired")},
      {"a tag without the attempt bytes", std::string(kKey), std::string(kAttempt), "expired",
       tag_over(kKey, std::string(refusal::kLabel) + "expired")},
      {"a tag made for another code", std::string(kKey), std::string(kAttempt), "expired", proof("failed")},
      {"a tag made for another attempt", std::string(kKey), "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5c", "expired", good},
      {"another key", "another value", std::string(kAttempt), "expired", good},
      {"a key with a trailing blank", std::string(kKey) + " ", std::string(kAttempt), "expired", good},
      {"66 digits beginning with the tag", std::string(kKey), std::string(kAttempt), "expired", good + "00"},
      {"62 digits", std::string(kKey), std::string(kAttempt), "expired", good.substr(0, 62)},
      {"63 digits", std::string(kKey), std::string(kAttempt), "expired", good.substr(0, 63)},
      {"an empty proof", std::string(kKey), std::string(kAttempt), "expired", ""},
      {"a proof with a character that is no digit", std::string(kKey), std::string(kAttempt), "expired", good.substr(0, 63) + "g"},
      {"a proof with blanks", std::string(kKey), std::string(kAttempt), "expired", " " + good.substr(1)},
      {"one digit changed", std::string(kKey), std::string(kAttempt), "expired",
       good.substr(0, 63) + (good.back() == '0' ? "1" : "0")},
      {"an attempt of 35 characters", std::string(kKey), std::string(kAttempt.substr(0, 35)), "expired", good},
      {"an attempt of 37 characters", std::string(kKey), std::string(kAttempt) + "0", "expired", good},
      {"an attempt that is no UUID", std::string(kKey), "not-a-uuid", "expired", good},
  };
  // Each case differs from a valid call in one respect. A code outside the list is refused even
  // with a correct tag for it.
  for (const auto& c : cases) {
    EXPECT_FALSE(refusal::verify(c.key, c.attempt, c.code, c.proof).has_value()) << c.what;
  }
}

TEST(Refusal, DigitsOfEitherCaseVerify) {
  const std::string lower_tag = proof("no_email");
  std::string mixed = lower_tag;
  // Upper-cases every second digit to make a mixed-case proof. It must verify like the all-lower
  // and all-upper forms, because digits are read in either case.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  for (const std::string& p : {lower_tag, upper(lower_tag), mixed}) {
    EXPECT_EQ(refusal::verify(kKey, kAttempt, "no_email", p), std::optional<std::string_view>("no_email")) << p;
  }
}

TEST(Refusal, EveryUuidFormGivesTheSameResult) {
  const std::string p = proof("suspended");
  // Seven spellings of one UUID. Each must parse to the same 16 bytes: the first is 0x6f and the
  // last 0x5b, the first and last digit pairs of kAttemptDigits.
  const std::string forms[] = {
      std::string(kAttempt),
      upper(std::string(kAttempt)),
      "{" + std::string(kAttempt) + "}",
      "urn:uuid:" + std::string(kAttempt),
      "URN:UUID:" + std::string(kAttempt),
      "Urn:Uuid:" + upper(std::string(kAttempt)),
      std::string(kAttemptDigits),
  };
  for (const auto& form : forms) {
    EXPECT_TRUE(refusal::verify(kKey, form, "suspended", p).has_value()) << form;
    auto uuid = refusal::parse_uuid(form);
    ASSERT_TRUE(uuid.has_value()) << form;
    EXPECT_EQ((*uuid)[0], 0x6f);
    EXPECT_EQ((*uuid)[15], 0x5b);
  }
}

TEST(Refusal, UuidTextsThatAreRefused) {
  // Refused: a digit missing or extra, a misplaced hyphen, mismatched or wrong brackets, the urn
  // prefix or braces around bare digits, a misspelt prefix, a non-hex character, blanks, a sign,
  // and a two-byte character in the last place.
  for (const char* bad : {
           "", "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5", "6f1c2a3b4d5e-4f60-8a9b-0c1d2e3f4a5b0",
           "6f1c2a3b-4d5e4f60-8a9b-0c1d2e3f4a5b-", "{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b]",
           "(6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b)", "urn:uuid:6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b",
           "urn:uid::6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", "{6f1c2a3b4d5e4f608a9b0c1d2e3f4a5b}",
           "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5g", "6f1c2a3b 4d5e 4f60 8a9b 0c1d2e3f4a5b",
           "6f1c2a3b4d5e4f608a9b0c1d2e3f4a5+", "+f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b",
           "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4\xC3\xA9",
       }) {
    EXPECT_FALSE(refusal::parse_uuid(bad).has_value()) << bad;
  }
}

TEST(Refusal, AnEmptyKeyIsTheDigestOfTheEmptyText) {
  // An empty key is allowed and hashes like any other text, while a single blank gives a different
  // key.
  const std::string p = proof("read_only", "");
  EXPECT_TRUE(refusal::verify("", kAttempt, "read_only", p).has_value());
  EXPECT_FALSE(refusal::verify(" ", kAttempt, "read_only", p).has_value());
  // SHA-256 of the empty text.
  const auto digest = refusal::key_hash("");
  EXPECT_EQ(digest[0], 0xe3);
  EXPECT_EQ(digest[31], 0x55);
}

TEST(Refusal, KeyTextIsTakenAsItsBytes) {
  // The key's bytes are used as they are: a multibyte letter and trailing whitespace are neither
  // trimmed nor normalised, so dropping them changes the tag.
  const std::string key = "caf\xC3\xA9 \t\n";
  EXPECT_TRUE(refusal::verify(key, kAttempt, "unverified", proof("unverified", key)).has_value());
  EXPECT_FALSE(refusal::verify("caf\xC3\xA9", kAttempt, "unverified", proof("unverified", key)).has_value());
}

TEST(Refusal, MacIsTheTagOverLabelAttemptAndCode) {
  const auto uuid = refusal::parse_uuid(kAttempt);
  ASSERT_TRUE(uuid.has_value());
  // `mac(...)` yields an object whose `finish()` gives the tag as an optional. It must equal the
  // tag the helpers computed independently for the same key, attempt and code.
  auto tag = refusal::mac(refusal::key_hash(kKey), *uuid, "other_browser").finish();
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(refusal::hex_bytes(proof("other_browser")), std::vector<std::uint8_t>(tag->begin(), tag->end()));
}

TEST(Refusal, HexBytes) {
  // An empty text is valid and gives no bytes. A lone digit, an odd count, a non-hex character, a
  // sign, a blank or a "0x" prefix gives no value.
  EXPECT_EQ(refusal::hex_bytes(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(refusal::hex_bytes("00ffA09b"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0, 0x9b}));
  for (const char* bad : {"0", "abc", "0g", "g0", "+1", " 1", "0x"}) {
    EXPECT_FALSE(refusal::hex_bytes(bad).has_value()) << bad;
  }
}
