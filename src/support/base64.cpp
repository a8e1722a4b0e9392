/*
 * Encodes and decodes URL-safe base64 without '=' padding, and draws random bytes from OpenSSL,
 * which token then encodes into text. Decoding looks up each character in a 256-entry table built
 * at compile time from the same alphabet that encoding indexes, so the two directions always
 * agree.
 */
#include "support/base64.hpp"

#include <array>
#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "support/random.hpp"

namespace support::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, so decode_url can reject it with a single lookup.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = make_values();

}  // namespace

std::string encode_url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for every three bytes, rounded up, since no padding is written: 5 bytes give
  // (20+2)/3 = 7 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16U) | (std::uint32_t{bytes[i + 1]} << 8U) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18U) & 63U]);
    out.push_back(kAlphabet[(n >> 12U) & 63U]);
    out.push_back(kAlphabet[(n >> 6U) & 63U]);
    out.push_back(kAlphabet[n & 63U]);
  }
  // One leftover byte needs 2 characters (8 bits in 12) and two leftover bytes need 3 (16 bits in
  // 18).
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16U;
    out.push_back(kAlphabet[(n >> 18U) & 63U]);
    out.push_back(kAlphabet[(n >> 12U) & 63U]);
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16U) | (std::uint32_t{bytes[i + 1]} << 8U);
    out.push_back(kAlphabet[(n >> 18U) & 63U]);
    out.push_back(kAlphabet[(n >> 12U) & 63U]);
    out.push_back(kAlphabet[(n >> 6U) & 63U]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  // A length of 4k+1 leaves only 6 bits in the last group, too few for a byte, so encode_url never
  // produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : text) {
    const std::int8_t v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits are shifted out of the top and ignored, since each byte is read at offset `bits`
    // and masked; `bits` stays below 8 between characters.
    acc = (acc << 6U) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFFU));
    }
  }
  // Leftover bits of the last character carry nothing and must be zero.
  if ((acc & ((1U << bits) - 1U)) != 0) return std::nullopt;
  return out;
}

}  // namespace support::base64

namespace support::random {

Result<std::vector<std::uint8_t>, std::string> bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // An empty request returns an empty vector without calling OpenSSL.
  if (count == 0) return out;
  // RAND_bytes takes an int count, so larger requests are refused here.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Err(std::string("too many random bytes asked for"));
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Err(std::string(reason));
  }
  return out;
}

Result<std::string, std::string> token(std::size_t count) {
  auto raw = bytes(count);
  if (!raw) return Err(std::move(raw).error());
  // The token has (4*count+2)/3 characters, for example 43 for 32 bytes.
  return base64::encode_url(*raw);
}

}  // namespace support::random
