/*
 * Checks minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512. A strict Base64 decoder turns
 * the key and signature lines into fixed-size byte fields, and PublicKey::parse and
 * Signature::parse split their text files into those fields. verify ties them together: it matches
 * the key id, checks the signature over the data (or over its BLAKE2b-512 digest when the
 * algorithm is "ED"), then checks the global signature over the signature bytes followed by the
 * trusted comment, and hands that comment back for the caller to inspect.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace shell::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The lines of a key or signature file; a final line feed ends the last line, a carriage
// return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Blank lines in the middle are kept as empty entries, so they change the line count the parsers
  // check; "a\n" gives one line, "a\n\n" gives two.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Maps one character of the standard Base64 alphabet to its six-bit value; '=', whitespace and the
// URL-safe '-' and '_' all give -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Copies exactly N bytes, so the caller must pass at least N; each call below passes a substring
// of a buffer whose length was already checked.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A one-shot Ed25519 check with no digest named, as Ed25519 hashes internally; the signature is
// read as exactly 64 bytes, and any OpenSSL failure counts as not verifying.
bool ed25519_verifies(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

support::Result<std::string, std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64)
    return support::Err{std::string("the update could not be hashed")};
  return digest;
}

}  // namespace

support::Result<std::string, std::string> decode_base64(std::string_view text) {
  // Text whose length is not a multiple of four is refused, and so is empty text, which is an
  // error here rather than empty bytes.
  if (text.empty() || text.size() % 4 != 0) return support::Err{std::string("not Base64")};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // '=' counts only in the last two places of the last group; after one '=', any other
      // character fails, so "TQ=A" is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return support::Err{std::string("not Base64")};
      v[j] = sextet(c);
      if (v[j] < 0) return support::Err{std::string("not Base64")};
    }
    // For example, "TQ==" gives 19<<18 | 16<<12: the top byte is 77 ('M') and the low sixteen bits
    // are zero, so one byte comes out; "TR==" leaves a one in those bits and is refused.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Padding must leave the unused bits at zero, so every byte string has one text.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return support::Err{std::string("not Base64")};
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

support::Result<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // The key file must be exactly two lines, an untrusted comment and a Base64 line; the latter
  // decodes to 42 bytes: "Ed", an 8-byte key id and a 32-byte Ed25519 key.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return support::Err{std::string("the public key is not a minisign key: two lines expected")};
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return support::Err{std::string("the public key is not a minisign Ed25519 key")};
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

support::Result<Signature, std::string> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // Four lines: an untrusted comment; Base64 of 74 bytes (2-byte algorithm, 8-byte key id, 64-byte
  // signature); the trusted comment; and Base64 of the 64-byte global signature.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return support::Err{std::string("the signature is not a minisign signature")};
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 74) return support::Err{std::string("the signature is not a minisign signature")};
  Signature signature;
  const auto algorithm = std::string_view(*raw).substr(0, 2);
  // "ED" means the signature covers the BLAKE2b-512 digest of the data, "Ed" means it covers the
  // data itself.
  if (algorithm == "ED") signature.prehashed = true;
  else if (algorithm != "Ed") return support::Err{std::string("the signature's algorithm is not supported")};
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return support::Err{std::string("the signature's trusted comment is not signed")};
  copy_into(signature.global_signature, *global);
  return signature;
}

support::Result<std::string, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                                 std::string_view data) {
  auto signature = Signature::parse(signature_text);
  if (!signature) return support::Err{std::move(signature).error()};
  if (signature->key_id != key.key_id) return support::Err{std::string("the update is signed by another key")};
  std::string digest;
  if (signature->prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return support::Err{std::move(hashed).error()};
    digest = std::move(*hashed);
    // From here `data` views the local digest, which lives until the function returns.
    data = digest;
  }
  if (!ed25519_verifies(key, signature->signature.data(), data))
    return support::Err{std::string("the update's signature does not verify")};
  // The global signature covers the 64 signature bytes followed by the trusted comment's text, so
  // a comment cannot be moved onto another signature.
  std::string global(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global += signature->trusted_comment;
  if (!ed25519_verifies(key, signature->global_signature.data(), global))
    return support::Err{std::string("the signature's trusted comment does not verify")};
  return std::move(signature->trusted_comment);
}

}  // namespace shell::minisign
