#include "lm_desktop/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace lm_desktop {

namespace {

// Code points with the Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `at`; `length` is 0 when the bytes there are not well-formed UTF-8.
char32_t decode(std::string_view s, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; c = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; c = b0 & 0x0F; if (b0 == 0xE0) lo = 0xA0; if (b0 == 0xED) hi = 0x9F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; c = b0 & 0x07; if (b0 == 0xF0) lo = 0x90; if (b0 == 0xF4) hi = 0x8F; }
  else return 0;
  if (at + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  length = need + 1;
  return c;
}

// The length of the last code point ending before `end`, or 0 when it is not well-formed.
std::size_t last_length(std::string_view s, std::size_t end, char32_t& c) {
  std::size_t start = end;
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    start = end - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t length = 0;
  if (start < end) c = decode(s, start, length);
  return start + length == end ? length : 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t length;
    const char32_t c = decode(s, begin, length);
    if (length == 0 || !white_space(c)) break;
    begin += length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t c = 0;
    const std::size_t length = last_length(s, end, c);
    if (length == 0 || !white_space(c)) break;
    end -= length;
  }
  return s.substr(begin, end - begin);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

namespace address {

support::Result<support::Url, AddressError> origin(std::string_view typed) {
  const std::string_view trimmed = trim(typed);
  if (trimmed.empty()) return support::Err{AddressError::empty()};
  const std::string text(trimmed);

  std::string candidate;
  if (text.find("://") != std::string::npos) {
    candidate = text;
  } else if (text.find_first_of(":./") != std::string::npos) {
    candidate = "https://" + text;
  } else {
    candidate = "https://" + text + "." + std::string(default_domain);
  }

  auto url = support::Url::parse(candidate);
  if (!url) return support::Err{AddressError::invalid(text)};
  if (!url->username().empty() || !url->password().empty()) return support::Err{AddressError::invalid(text)};
  if (!url->has_host()) return support::Err{AddressError::invalid(text)};
  if (url->scheme() == "http") {
    if (!never_leaves(url->hostname())) return support::Err{AddressError::insecure(text)};
  } else if (url->scheme() != "https") {
    return support::Err{AddressError::invalid(text)};
  }

  // Only scheme, host and a non-default port survive; reading the text again gives the path "/".
  auto reduced = support::Url::parse(url->origin().serialize());
  if (!reduced) return support::Err{AddressError::invalid(text)};
  return std::move(*reduced);
}

}  // namespace address

bool never_leaves(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".test")) return true;

  std::string_view address = name;
  while (!address.empty() && address.front() == '[') address.remove_prefix(1);
  while (!address.empty() && address.back() == ']') address.remove_suffix(1);
  if (address.find('\0') != std::string_view::npos) return false;
  const std::string bare(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace lm_desktop
