#pragma once
// Minisign signatures (Ed25519) as the update facility checks them: the public key as its
// two-line text, the signature as the four-line ".minisig" text. Both the prehashed form "ED"
// (the signature covers the BLAKE2b-512 digest of the data) and the legacy form "Ed" (it covers
// the data itself) are accepted; either way the trusted comment's global signature must verify too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The key file's text: an "untrusted comment:" line, then the Base64 key line.
  static support::Result<PublicKey, std::string> parse(std::string_view text);
};

struct Signature {
  bool prehashed = false;  // "ED"; false: the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  static support::Result<Signature, std::string> parse(std::string_view text);
};

// Verifies `data` against the signature and the key, the trusted comment included. Answers the
// trusted comment, which a caller may rely on only after this succeeded.
support::Result<std::string, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                                 std::string_view data);

// Standard Base64 with padding, as minisign writes it; nothing else is accepted.
support::Result<std::string, std::string> decode_base64(std::string_view text);

}  // namespace shell::minisign
