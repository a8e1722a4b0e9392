#pragma once
// URL-safe Base64 ("A"-"Z", "a"-"z", "0"-"9", "-", "_") without "=" padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::base64 {

std::string encode_url(std::span<const std::uint8_t> bytes);

// Strict: only the URL-safe alphabet, no padding, no white space, no length that leaves a single
// character over, and the unused low bits of the last character must be zero (so every byte
// string has exactly one text).
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace support::base64
