// Refusal verification on four texts split from the input at line feeds: key, attempt, code and
// proof. Anything accepted must be a listed code with a 64-digit proof, and the tag the app
// computes for an accepted code and attempt must itself verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lm_types/refusal.hpp"

namespace refusal = lm_types::refusal;

namespace {
std::string_view next_part(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return part;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view key = next_part(rest);
  const std::string_view attempt = next_part(rest);
  const std::string_view code = next_part(rest);
  const std::string_view proof = rest;

  if (auto accepted = refusal::verify(key, attempt, code, proof)) {
    if (*accepted != code || !refusal::allowed(code) || proof.size() != 64) std::abort();
  }
  const auto uuid = refusal::parse_uuid(attempt);
  const auto known = refusal::allowed(code);
  if (uuid && known) {
    const auto tag = refusal::mac(refusal::key_hash(key), *uuid, *known).finish();
    if (!tag) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : *tag) {
      hex.push_back(kHex[b >> 4U]);
      hex.push_back(kHex[b & 0xFU]);
    }
    if (refusal::verify(key, attempt, code, hex) != known) std::abort();
  }
  return 0;
}
