/*
 * Checks what shell::build_config produces: identity strings, content policy, bundle icons, the
 * decoded window icon and a configuration holding only an updater section. It also checks how
 * shell::Version parses and orders version texts. Each config test builds the configuration afresh
 * and stops on a failed result before reading any field. The local base64_decode helper wraps
 * OpenSSL's block decoder, so the updater's public key can be unpacked twice: once from the config
 * value and once from the key line inside it.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

// Returns an empty string when OpenSSL reports malformed input, so the caller's starts_with checks
// fail instead of reading garbage. The buffer is sized to the input length, which is always at
// least the decoded size, since four characters give three bytes.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock writes the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Worked example: "TQ==" makes EVP_DecodeBlock return n = 3; subtracting 2 for the padding
  // leaves the one real byte.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

TEST(Config, IdentityAndPolicy) {
  auto config = shell::build_config();
  // If the configuration could not be built, the streamed error text shows in the failure message.
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->product_name, "Larkmoor");
  EXPECT_EQ(config->main_program_name, "Larkmoor");
  EXPECT_EQ(config->version.text(), "0.1.0");
  EXPECT_EQ(config->identifier, "com.larkmoor.desktop");
  EXPECT_EQ(config->description,
            "The Larkmoor desktop app: an organization's cell in the system web view, signed in through the system browser");
  EXPECT_EQ(config->component_name, "lm-desktop");
  // The authors field must be an empty string, not a missing value.
  EXPECT_EQ(config->authors, "");
  EXPECT_EQ(config->front_end_folder, "ui");
  // This policy has no script hash; pages_test checks that the served index page gets one added to
  // script-src.
  EXPECT_EQ(config->policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");
  EXPECT_EQ(config->bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"}));
}

// The window icon is the drawing at 32x32, decoded: transparent around the mark, opaque on it.
TEST(Config, CarriesTheDefaultWindowIconDecoded) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  const auto& icon = config->window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at four bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int transparent = 0, opaque = 0;
  // Starting at offset 3 and stepping by 4 visits only the alpha byte of each RGBA pixel.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    transparent += icon.rgba[i] == 0;
    opaque += icon.rgba[i] == 255;
  }
  EXPECT_GT(transparent, 100);
  EXPECT_GT(opaque, 100);
  EXPECT_EQ(icon.rgba[3], 0);  // a corner lies outside the mark
}

TEST(Config, HasExactlyTheUpdaterSection) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(config->sections.is_object());
  // A size of 1 shows that no section besides updater exists; the dialog lookup shows that an
  // absent name gives an empty optional.
  EXPECT_EQ(config->sections.size(), 1u);
  EXPECT_FALSE(config->section("dialog").has_value());
  auto updater = config->section("updater");
  ASSERT_TRUE(updater.has_value());
  ASSERT_TRUE((*updater)["endpoints"].is_array());
  ASSERT_EQ((*updater)["endpoints"].size(), 1u);
  std::string endpoint = (*updater)["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/feeds/desktop/latest.json")) << endpoint;
  EXPECT_EQ((*updater)["requireSignedVersion"], true);

  // The public key: Base64 of the two-line minisign key text.
  std::string pubkey = (*updater)["pubkey"];
  // 152 Base64 characters encode at most 114 bytes: the comment line, the 56-character key line
  // and their newlines.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string text = base64_decode(pubkey);
  ASSERT_TRUE(text.starts_with("untrusted comment: ")) << text;
  auto first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  ASSERT_TRUE(text.ends_with("\n"));
  // Skips past the first newline and drops the final one, leaving just the key line.
  std::string key = text.substr(first + 1, text.size() - first - 2);
  EXPECT_EQ(key.size(), 56u);  // "Ed", key id and Ed25519 key: 42 bytes
  EXPECT_EQ(base64_decode(key).substr(0, 2), "Ed");
}

TEST(Version, ParsesSemanticVersions) {
  // Each pair is a version text and whether parse must accept it. The rejections cover a missing
  // or extra part, a leading zero in a numeric field or numeric prerelease identifier, an empty
  // prerelease or build part, a "v" prefix and non-digits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.0", true}, {"1.2.3-beta.1", true}, {"1.2.3+build.5", true}, {"1.2.3-rc.1+b", true},
      {"1.2", false}, {"1.2.3.4", false}, {"01.2.3", false}, {"1.2.3-", false}, {"1.2.3-01", false},
      {"v1.2.3", false}, {"", false}, {"1.2.x", false}, {"1.2.3+", false},
  };
  for (const auto& [text, ok] : cases) {
    auto v = shell::Version::parse(text);
    EXPECT_EQ(v.has_value(), ok) << text;
    // Accepted texts must round-trip: text() gives back the input exactly, build metadata
    // included.
    if (ok && v) {
      EXPECT_EQ(v->text(), text);
    }
  }
}

TEST(Version, OrdersByPrecedence) {
  // Ascending, after the semantic versioning rules.
  const std::vector<std::string> order = {"0.1.0", "0.1.1", "0.2.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "10.0.0"};
  // Only neighbouring pairs are compared, so the list must be written in strictly ascending order.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = shell::Version::parse(order[i]);
    auto b = shell::Version::parse(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
  }
  // Build metadata plays no part in comparison, so versions that differ only after "+" are equal.
  EXPECT_EQ(*shell::Version::parse("1.0.0+a"), *shell::Version::parse("1.0.0+b"));
}

}  // namespace
