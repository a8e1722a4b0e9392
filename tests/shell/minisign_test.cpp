/*
 * Tests minisign checking. PublicKey::parse reads the two-line key text, verify checks a signature
 * file against data and returns its trusted comment, and decode_base64 refuses loose Base64.
 * Signatures come from update_fixture::Signer in both prehashed and legacy form. The refusal tests
 * change one part of a good signature and expect an exact error text, so the wording of verify's
 * errors is part of what is tested.
 */
#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include "common/update_fixture.hpp"

namespace {

using shell::minisign::PublicKey;
using shell::minisign::verify;
using update_fixture::Signer;

const std::string data = "the bundle's bytes\n";

PublicKey key_of(const Signer& signer) {
  // A parse failure is reported through EXPECT because GoogleTest's ASSERT macros only work in
  // functions returning void.
  auto key = PublicKey::parse(signer.public_text());
  EXPECT_TRUE(key) << key.error();
  return *key;
}

TEST(Minisign, PrehashedAndLegacySignaturesVerifyWithTheirTrustedComment) {
  Signer signer;
  // Both signature forms must verify and give the same trusted comment.
  for (bool prehashed : {true, false}) {
    auto comment = verify(key_of(signer), signer.sign(data, "timestamp:1 version:0.2.0", prehashed), data);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "timestamp:1 version:0.2.0");
  }
}

// Each case changes one thing after signing; every one must be refused.
TEST(Minisign, RefusesEveryAlteration) {
  Signer signer;
  Signer other;
  // The impostor's signature carries the trusted key id, so verify gets past the key id check and
  // fails on the signature itself, not with "another key".
  Signer impostor(signer, "same key id");
  const auto good = signer.sign(data, "version:0.2.0");
  // Splits on newlines, replaces the line at a zero-based index and rejoins with a newline after
  // each line. Text after a final newline is dropped.
  auto replace_line = [](std::string text, int index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    // In a signature, index 1 is the signature line, 2 the trusted comment and 3 the global
    // signature.
    lines[static_cast<std::size_t>(index)] = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  // The global signature of another comment, moved under this one.
  const auto other_comment = signer.sign(data, "version:9.9.9");
  // Searching back from size() - 2 skips the final newline and finds the one before the last line,
  // so this takes the global signature line; pop_back then removes its newline.
  std::string other_global = other_comment.substr(other_comment.rfind('\n', other_comment.size() - 2) + 1);
  other_global.pop_back();

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;
  } cases[] = {
      {"other data", good, data + "x", "the update's signature does not verify"},
      {"another key", other.sign(data, "version:0.2.0"), data, "the update is signed by another key"},
      {"another key under the trusted key id", impostor.sign(data, "version:0.2.0"), data,
       "the update's signature does not verify"},
      {"trusted comment tampered", replace_line(good, 2, "trusted comment: version:9.9.9"), data,
       "the signature's trusted comment does not verify"},
      {"global signature of another comment", replace_line(good, 3, other_global), data,
       "the signature's trusted comment does not verify"},
      {"legacy signature relabelled prehashed",
       [&] {
         auto legacy = signer.sign(data, "version:0.2.0", false);
         // 100 characters are the whole Base64 signature line: 74 bytes of algorithm tag, key id
         // and signature.
         auto raw = *shell::minisign::decode_base64(legacy.substr(legacy.find('\n') + 1, 100));
         // Turning the legacy tag "Ed" into "ED" labels the signature prehashed, so verify hashes
         // the data the other way and the signature fails.
         raw[1] = 'D';
         return replace_line(legacy, 1, update_fixture::base64(raw));
       }(),
       data, "the update's signature does not verify"},
      {"unknown algorithm",
       [&] {
         auto raw = *shell::minisign::decode_base64(good.substr(good.find('\n') + 1, 100));
         // Replacing the first tag byte gives an algorithm verify does not know.
         raw[0] = 'X';
         return replace_line(good, 1, update_fixture::base64(raw));
       }(),
       data, "the signature's algorithm is not supported"},
      {"no trusted comment", "untrusted comment: x\n" + good.substr(good.find('\n') + 1, 101) + "\n", data,
       "the signature is not a minisign signature"},
      {"not Base64", replace_line(good, 1, "!!!!"), data, "the signature is not a minisign signature"},
      {"empty", "", data, "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    // Every case is checked against the signer's own key.
    auto result = verify(key_of(signer), c.signature, c.data);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(Minisign, PublicKeyText) {
  Signer signer;
  auto key = PublicKey::parse(signer.public_text());
  ASSERT_TRUE(key);
  // The parsed key holds the raw public key bytes.
  EXPECT_EQ(std::string(key->key.begin(), key->key.end()), signer.raw_public());
  // Rejected: empty text, a comment line only, a first line that is not an untrusted comment, and
  // a key line too short to hold a key.
  for (const std::string& bad : {std::string(""), std::string("untrusted comment: x\n"),
                                "no comment\n" + signer.public_text().substr(signer.public_text().find('\n') + 1),
                                std::string("untrusted comment: x\nRWQ=\n")}) {
    EXPECT_FALSE(PublicKey::parse(bad)) << bad;
  }
}

TEST(Minisign, Base64IsStrict) {
  // No padding, one "=" and two "=" give three, two and one bytes.
  EXPECT_EQ(*shell::minisign::decode_base64("TWFu"), "Man");
  EXPECT_EQ(*shell::minisign::decode_base64("TWE="), "Ma");
  EXPECT_EQ(*shell::minisign::decode_base64("TQ=="), "M");
  // Rejected: empty input, a length not a multiple of four, padding in the middle, set bits under
  // the padding, a character outside the alphabet, and data after the padding.
  for (const char* bad : {"", "TWE", "TW=u", "TR==", "TWF-", "TQ==TQ=="}) EXPECT_FALSE(shell::minisign::decode_base64(bad)) << bad;
}

}  // namespace
