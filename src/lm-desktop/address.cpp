#include "lm_desktop/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "support/utf8.hpp"

namespace lm_desktop {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

namespace address {

support::Result<support::Url, AddressError> origin(std::string_view typed) {
  const std::string_view trimmed = support::utf8::trim(typed);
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

// Trailing dots are dropped and ASCII letters lowered first, so "LocalHost." matches as
// "localhost".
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
  // inet_pton reads a C string, so a NUL inside the host would cut the text short; such hosts are
  // refused.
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
