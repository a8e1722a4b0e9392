// Set-Cookie values and cookie dates from a peer. A parsed cookie written back must read back the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/cookies.hpp"

namespace cookies = support::cookies;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A date that parses must come back as the same value after being written as an HTTP date and
  // parsed again.
  if (auto when = cookies::parse_cookie_date(text)) {
    if (cookies::parse_cookie_date(cookies::format_http_date(*when)) != when) std::abort();
  }
  auto cookie = cookies::parse_set_cookie(text);
  if (!cookie) return 0;
  // An accepted cookie always has a name.
  if (cookie->name.empty()) std::abort();
  auto back = cookies::parse_set_cookie(cookies::format_set_cookie(*cookie));
  if (!back) std::abort();
  // The written text may differ from the input, but every field the parser fills must read back
  // unchanged.
  if (back->name != cookie->name || back->value != cookie->value || back->path != cookie->path ||
      back->secure != cookie->secure || back->http_only != cookie->http_only || back->same_site != cookie->same_site ||
      back->expires != cookie->expires || back->max_age != cookie->max_age) {
    std::abort();
  }
  return 0;
}
