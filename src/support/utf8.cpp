#include "support/utf8.hpp"

namespace support::utf8 {

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence read = decode(s, i);
    if (!read.complete) return false;
    i += read.length;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence read = decode(s, i);
    if (read.complete) {
      out.append(s.substr(i, read.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += read.length;
  }
  return out;
}

// Written out rather than asked of ICU (u_isUWhiteSpace), which would load ICU into the relay
// (see decode). The property's list has not changed since Unicode 6.3.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Sequence read = decode(s, begin);
    if (!read.complete || !white_space(read.value)) break;
    begin += read.length;
  }
  // Read forwards to the end: a character's start is only known from the left.
  std::size_t kept = begin;
  for (std::size_t at = begin; at < s.size();) {
    const Sequence read = decode(s, at);
    at += read.length;
    if (!read.complete || !white_space(read.value)) kept = at;
  }
  return s.substr(begin, kept - begin);
}

}  // namespace support::utf8
