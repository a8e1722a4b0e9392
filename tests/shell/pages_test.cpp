/*
 * Checks the page table built into the shell. It holds five UI files stored Brotli-compressed,
 * which must decode to the bytes in the source ui folder. Files are served with their content
 * type, and the index page is served under the configured policy extended with the SHA-256 source
 * of app.js. The tests also cover page_policy's editing of script-src and brotli_decode's refusal
 * of damaged streams. Because the files are compared with the source folder, the tests fail when
 * the table is built from older files.
 */
#include "shell/pages.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/config.hpp"

namespace {

// The ui folder lies two levels above the fixtures directory.
const std::filesystem::path ui_folder = std::filesystem::path(LARKMOOR_FIXTURES) / ".." / ".." / "ui";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a policy hash source: single quotes around "sha256-" and the Base64 of the digest.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // 32 digest bytes encode to 44 characters plus the NUL EVP_EncodeBlock writes, well within 64.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(PageTable, HoldsTheFivePageFilesCompressed) {
  std::vector<std::string> paths;
  for (const auto& page : shell::pages::table()) paths.emplace_back(page.path);
  // The table is in byte order of path; "-" sorts before ".", so mark-mono.svg comes before
  // mark.svg.
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.css", "/app.js", "/index.html", "/mark-mono.svg", "/mark.svg"}));
  for (const auto& page : shell::pages::table()) {
    EXPECT_LT(page.stored.size(), page.size) << page.path;  // text compresses
    auto decoded = shell::pages::decode(page);
    ASSERT_TRUE(decoded.has_value()) << page.path << ": " << decoded.error();
    // The stored size is the decoded length; decode refuses a mismatch, as the last test shows.
    EXPECT_EQ(decoded->size(), page.size);
    EXPECT_EQ(*decoded, read_file(ui_folder / std::string(page.path.substr(1)))) << page.path;
  }
}

TEST(PageTable, ScriptHashIsTheDigestOfAppJsAsBuilt) {
  const auto* app = shell::pages::find("/app.js");
  ASSERT_NE(app, nullptr);
  auto script = shell::pages::decode(*app);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(shell::pages::script_hash(), sha256_source(*script));
  // 8 for the quote and "sha256-", 44 for Base64 of 32 bytes, 1 for the closing quote.
  EXPECT_EQ(shell::pages::script_hash().size(), 8u + 44u + 1u);
}

TEST(PageTable, IndexIsServedUnderThePolicyWithTheScriptHash) {
  auto config = shell::build_config();
  ASSERT_TRUE(config.has_value());
  const std::string hash(shell::pages::script_hash());
  // Worked: the hash joins the sources of script-src, and "frame-ancestors 'none'" is added at the
  // end.
  const std::string expected = "default-src 'self'; script-src 'self' " + hash +
                               "; style-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; "
                               "frame-ancestors 'none'";
  // "/" serves the same index page.
  for (std::string_view path : {"/", "/index.html"}) {
    auto served = shell::pages::serve(path, config->policy);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(served->policy, expected);
    EXPECT_EQ(served->body, read_file(ui_folder / "index.html"));
  }
}

TEST(PageTable, OtherFilesCarryTheirTypeAndNoPolicy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/mark.svg", "image/svg+xml"},
      {"/mark-mono.svg", "image/svg+xml"},
  };
  for (const auto& [path, type] : cases) {
    // Files other than the index page carry no policy, whatever policy is passed.
    auto served = shell::pages::serve(path, "default-src 'self'");
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->content_type, type);
    EXPECT_FALSE(served->policy.has_value());
  }
  // Lookup is exact: no trailing slash, relative path, dot segments or case folding.
  for (std::string_view missing : {"/nothing.html", "/app.js/", "index.html", "/../ui/app.js", "/APP.JS"}) {
    EXPECT_FALSE(shell::pages::serve(missing, "").has_value()) << missing;
  }
}

TEST(PagePolicy, AddsTheHashToScriptSrcOnly) {
  // The hash is appended to an existing script-src. With no script-src, one holding only the hash
  // is added. script-src-elem is not taken for script-src, and an empty hash leaves the policy
  // unchanged.
  EXPECT_EQ(shell::pages::page_policy("default-src 'self'; script-src 'self'", "'sha256-x'"),
            "default-src 'self'; script-src 'self' 'sha256-x'");
  EXPECT_EQ(shell::pages::page_policy("default-src 'self'", "'sha256-x'"), "default-src 'self'; script-src 'sha256-x'");
  EXPECT_EQ(shell::pages::page_policy("script-src-elem 'self'; script-src 'none'", "'h'"),
            "script-src-elem 'self'; script-src 'none' 'h'");
  EXPECT_EQ(shell::pages::page_policy("default-src 'self'", ""), "default-src 'self'");
}

std::string compress(const std::string& text) {
  // The buffer is sized to Brotli's bound for the input and then shrunk to the real output size.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span only views the string's bytes, so the string must stay alive while the span is used.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(BrotliDecode, RoundTripsAndRefusesDamagedStreams) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";  // larger than one output chunk
  std::string packed = compress(text);
  auto round = shell::pages::brotli_decode(bytes(packed));
  ASSERT_TRUE(round.has_value()) << round.error();
  EXPECT_EQ(*round, text);

  // Refusals cover a truncated stream, trailing bytes after a complete stream, and bytes that are
  // not a stream at all.
  EXPECT_FALSE(shell::pages::brotli_decode(bytes(packed.substr(0, packed.size() / 2))).has_value());
  EXPECT_FALSE(shell::pages::brotli_decode(bytes(packed + "extra")).has_value());
  EXPECT_FALSE(shell::pages::brotli_decode(bytes(std::string("\xff\xff\xff\xff garbage"))).has_value());

  // The stream is valid, but the declared size is one more than the decoded length, so decode
  // refuses it.
  shell::pages::Page wrong_size{"/x", bytes(packed), text.size() + 1};
  EXPECT_FALSE(shell::pages::decode(wrong_size).has_value());
}

}  // namespace
