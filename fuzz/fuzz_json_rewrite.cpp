// The relay's one-pass re-writer against reading the value and writing it: the same text, or both
// refuse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto value = support::json::parse(text, support::json::Duplicates::LastWins);
  auto rewritten = support::json::rewrite_sorted(text);
  if (value.has_value() != rewritten.has_value()) std::abort();
  if (value && support::json::write_sorted(*value) != *rewritten) std::abort();
  return 0;
}
