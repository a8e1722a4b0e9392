#pragma once
// Unicode text held as UTF-8: one character at a time, validation, a lossy display of bytes that
// need not be text (file names, what a child process writes), and White_Space trimming.
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::utf8 {

// How the bytes at some offset read: `length` bytes form one well-formed character `value`
// (`complete`), or the first `length` bytes (at least one) are the longest start of one that the
// text breaks off, its "maximal subpart". Overlong forms, surrogates and values above U+10FFFF
// never start one.
struct Sequence {
  std::size_t length;
  bool complete;
  char32_t value;
};

// The character at `at` (< s.size()). Read by ICU's U8_NEXT, a macro that links nothing of ICU:
// the browser-extension relay uses the JSON code and loads no ICU. Inline: it sits in the JSON
// reader's and writer's loops.
inline Sequence decode(std::string_view s, std::size_t at) {
  const auto first = static_cast<unsigned char>(s[at]);
  if (first < 0x80) return {1, true, first};
  // ICU counts in int32_t; a window of four bytes holds any sequence, however long the text.
  const std::size_t window = std::min<std::size_t>(s.size() - at, 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data() + at);
  std::int32_t next = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, next, static_cast<std::int32_t>(window), c);
  const auto length = static_cast<std::size_t>(next);
  if (c < 0) return {length, false, 0};
  return {length, true, static_cast<char32_t>(c)};
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF,
// nothing cut off).
bool valid(std::string_view s);

// The text with each maximal ill-formed part replaced by one U+FFFD, as browsers decode.
std::string lossy(std::string_view s);

// The Unicode White_Space property.
bool white_space(char32_t c);

// Without White_Space characters at either end; ill-formed bytes are kept, as any other
// character that is not white space.
std::string_view trim(std::string_view s);

}  // namespace support::utf8
