#pragma once
// UTF-8 helpers shared by the modules of this component: validation, lossy display of byte
// strings (file names may hold any bytes), and trimming of Unicode white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lm_local::text {

// How a UTF-8 sequence starting at some byte reads: `length` bytes form a well-formed character
// (`complete`), or the first `length` bytes are the longest start of one that the text breaks off
// (at least one byte; overlong forms, surrogates and values above U+10FFFF never start one).
struct Sequence {
  std::size_t length;
  bool complete;
  char32_t value;
};

inline Sequence sequence_at(std::string_view s, std::size_t at) {
  unsigned char b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, value = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {1, false, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return {k, false, 0};
    unsigned char b = static_cast<unsigned char>(s[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {k, false, 0};
    value = (value << 6) | (b & 0x3f);
  }
  return {need + 1, true, value};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto seq = sequence_at(s, i);
    if (!seq.complete) return false;
    i += seq.length;
  }
  return true;
}

// Each maximal ill-formed part becomes one U+FFFD, the way browsers and most libraries decode.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto seq = sequence_at(s, i);
    if (seq.complete) {
      out.append(s.substr(i, seq.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    i += seq.length;
  }
  return out;
}

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8 text.
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto seq = sequence_at(s, begin);
    if (!seq.complete || !is_white_space(seq.value)) break;
    begin += seq.length;
  }
  std::size_t end = begin, kept = begin;
  while (end < s.size()) {
    auto seq = sequence_at(s, end);
    if (!seq.complete || !is_white_space(seq.value)) kept = end + seq.length;
    end += seq.length;
  }
  return s.substr(begin, kept - begin);
}

}  // namespace lm_local::text
