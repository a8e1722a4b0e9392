#pragma once
// Bytes from the operating system's random source (through OpenSSL's generator).
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace support::random {

// `count` random bytes, or the generator's error text when it cannot give them.
Result<std::vector<std::uint8_t>, std::string> bytes(std::size_t count);

// `count` random bytes as URL-safe Base64 without padding (32 bytes give 43 characters).
Result<std::string, std::string> token(std::size_t count);

}  // namespace support::random
