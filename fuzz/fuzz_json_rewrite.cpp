// The relay's one-pass re-writer against reading the value and writing it: the same text, or both
// refuse; and the same again when it borrows the text's long runs instead of copying them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A '~' (the first eight) stands for a run of 16,384 of them: long enough to be borrowed,
  // wherever the input puts it.
  std::string text;
  int runs = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '~' && runs < 8) {
      text.append(16'384, '~');
      ++runs;
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  auto value = support::json::parse(text, support::json::Duplicates::LastWins);
  auto rewritten = support::json::rewrite_sorted(text);
  if (value.has_value() != rewritten.has_value()) std::abort();
  if (value && support::json::write_sorted(*value) != *rewritten) std::abort();
  support::json::Pieces pieces;
  pieces.append("before");
  if (support::json::rewrite_sorted(text, pieces, support::json::Borrow::Yes) != rewritten.has_value()) std::abort();
  if (pieces.joined() != "before" + rewritten.value_or("")) std::abort();
  return 0;
}
