#pragma once
// Signed sign-in refusals. The organization proves a refusal with an HMAC-SHA-256 tag keyed by
// the SHA-256 of the attempt's sign-in cookie value, a value that only it and the app hold, over
// a fixed label, the attempt UUID and the reason code. A page in the browser can therefore
// neither forge a refusal nor choose a reason outside the fixed list.
//
// Pure functions: no state, no input or output, no logging; callable from any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace lm_types::refusal {

// The label with its terminating zero byte: 36 bytes.
inline constexpr std::string_view kLabel{"larkmoor desktop sign-in refused v1\0", 36};

// The reason codes a refusal may carry, compared byte for byte.
inline constexpr std::array<std::string_view, 13> kCodes = {
    "failed",       "expired",      "no_email",      "suspended",       "read_only",       "unverified",       "other_domain",
    "not_a_member", "access_denied", "other_browser", "provider_error", "no_work_account", "no_support_grant",
};

using Digest = std::array<std::uint8_t, 32>;
using Uuid = std::array<std::uint8_t, 16>;

// An HMAC-SHA-256 computation that has been fed its message and waits to be finished.
class Mac {
 public:
  Mac(Mac&&) noexcept;
  Mac& operator=(Mac&&) noexcept;
  ~Mac();
  // The 32-byte tag; nothing if the crypto library failed.
  std::optional<Digest> finish() &&;

 private:
  friend Mac mac(const Digest& key, const Uuid& attempt, std::string_view code);
  struct State;
  explicit Mac(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The accepted reason code (the list's own text, valid for the program's life), or nothing: a code
// outside the list, an attempt that is no UUID, a proof that is not 64 hexadecimal digits, or a
// tag that differs. The callers cannot tell these apart.
std::optional<std::string_view> verify(std::string_view key, std::string_view attempt, std::string_view code,
                                       std::string_view proof);

// SHA-256 of the key text's bytes as they stand.
Digest key_hash(std::string_view key);

// HMAC-SHA-256 keyed with the digest, fed the 36 label bytes, the 16 attempt bytes and the code.
Mac mac(const Digest& key, const Uuid& attempt, std::string_view code);

// The bytes of an even-length text of hexadecimal digits (either case), or nothing.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text);

// A UUID in one of its four text forms, hexadecimal digits of either case: 32 digits;
// 8-4-4-4-12 with hyphens; that form in braces; that form after "urn:uuid:" (any case).
std::optional<Uuid> parse_uuid(std::string_view text);

// The list's own text of a code, or nothing.
std::optional<std::string_view> allowed(std::string_view code);

}  // namespace lm_types::refusal
