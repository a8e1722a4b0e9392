/*
 * Implements the refusal checks declared in the header: parsing of the attempt UUID and the
 * hexadecimal proof, lookup of the code in the fixed list, and the HMAC through OpenSSL's EVP_MAC
 * interface. verify runs these steps in order and returns nothing at the first one that fails. mac
 * does all setup and feeding and records in State::ok whether every call succeeded. Mac::finish,
 * callable once on an rvalue, yields the tag only when ok is set. State owns the OpenSSL algorithm
 * and context, and both are freed when the Mac is destroyed.
 */
#include "lm_types/refusal.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

namespace lm_types::refusal {

// OpenSSL's free functions accept null, so a state whose fetch or context creation failed is
// destroyed the same way as a complete one.
struct Mac::State {
  EVP_MAC* algorithm = nullptr;
  EVP_MAC_CTX* context = nullptr;
  bool ok = false;
  ~State() {
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(algorithm);
  }
};

Mac::Mac(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mac::Mac(Mac&&) noexcept = default;
Mac& Mac::operator=(Mac&&) noexcept = default;
Mac::~Mac() = default;

std::optional<Digest> Mac::finish() && {
  // A moved-from Mac has no state, and a failed setup leaves ok false; both give nothing.
  if (!state_ || !state_->ok) return std::nullopt;
  Digest tag{};
  std::size_t length = 0;
  // The output is bounded by the 32-byte buffer, and any reported length other than 32 is refused.
  if (EVP_MAC_final(state_->context, tag.data(), &length, tag.size()) != 1 || length != tag.size()) return std::nullopt;
  return tag;
}

namespace {

// Any character outside the three ranges gives -1, which every caller treats as a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, as 16 bytes.
std::optional<Uuid> simple_uuid(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

// 8-4-4-4-12 digits with hyphens.
std::optional<Uuid> hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For 8-4-4-4-12 the hyphens sit at indexes 8, 13, 18 and 23, leaving exactly 32 digits for
    // simple_uuid.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return simple_uuid(digits);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    // Only ASCII letters are lowered, so the prefix must be passed in lower case.
    const char lowered = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The length picks the form: 36 for the hyphenated form, 38 for it with two braces, 45 for it
  // after the nine characters of "urn:uuid:".
  switch (text.size()) {
    case 32: return simple_uuid(text);
    case 36: return hyphenated_uuid(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return hyphenated_uuid(text.substr(1, 36));
    case 45:
      if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
      return hyphenated_uuid(text.substr(9));
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
  // An odd length is refused, but empty text gives an empty vector rather than nothing.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::optional<std::string_view> allowed(std::string_view code) {
  for (std::string_view known : kCodes) {
    if (known == code) return known;
  }
  return std::nullopt;
}

Digest key_hash(std::string_view key) {
  Digest digest{};
  unsigned int length = 0;
  // SHA-256 of a buffer in memory does not fail short of memory exhaustion; the digest then stays
  // zero and no tag made by the organization will match it.
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

Mac mac(const Digest& key, const Uuid& attempt, std::string_view code) {
  auto state = std::make_unique<Mac::State>();
  state->algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (state->algorithm != nullptr) state->context = EVP_MAC_CTX_new(state->algorithm);
  if (state->context != nullptr) {
    char digest_name[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    const auto* label = reinterpret_cast<const unsigned char*>(kLabel.data());
    const auto* code_bytes = reinterpret_cast<const unsigned char*>(code.data());
    // The chain stops at the first call that does not return 1, and ok then stays false.
    state->ok = EVP_MAC_init(state->context, key.data(), key.size(), params) == 1 &&
                EVP_MAC_update(state->context, label, kLabel.size()) == 1 &&
                EVP_MAC_update(state->context, attempt.data(), attempt.size()) == 1 &&
                EVP_MAC_update(state->context, code_bytes, code.size()) == 1;
  }
  return Mac(std::move(state));
}

std::optional<std::string_view> verify(std::string_view key, std::string_view attempt, std::string_view code,
                                       std::string_view proof) {
  // The list's own text, not the caller's, is hashed and returned, so the answer stays valid for
  // the program's life.
  const auto known = allowed(code);
  if (!known) return std::nullopt;
  const auto uuid = parse_uuid(attempt);
  if (!uuid) return std::nullopt;
  const auto proof_bytes = hex_bytes(proof);
  if (!proof_bytes) return std::nullopt;
  Mac pending = mac(key_hash(key), *uuid, *known);
  // Sixty-four digits give 32 bytes; an even length such as 62 gives 31 and is refused here, so
  // the comparison below reads equal lengths.
  if (proof_bytes->size() != Digest{}.size()) return std::nullopt;
  const auto tag = std::move(pending).finish();
  if (!tag) return std::nullopt;
  // Every byte pair is compared; the time does not depend on where a difference lies.
  if (CRYPTO_memcmp(tag->data(), proof_bytes->data(), tag->size()) != 0) return std::nullopt;
  return known;
}

}  // namespace lm_types::refusal
