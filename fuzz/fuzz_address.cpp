// The organization address: no crash on any typed text, and whatever is accepted is an https
// origin, or an http one for a host that never leaves this computer, with nothing but "/" after
// the host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lm_desktop/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto origin = lm_desktop::address::origin(text);
  (void)lm_desktop::never_leaves(text);
  if (!origin) return 0;
  const auto& url = *origin;
  const bool https = url.scheme() == "https";
  const bool local_http = url.scheme() == "http" && lm_desktop::never_leaves(url.hostname());
  if (!https && !local_http) std::abort();
  if (url.path() != "/" || url.query() || url.fragment() || !url.username().empty() || !url.password().empty()) {
    std::abort();
  }
  // The origin's own text reads back as the same origin.
  auto again = lm_desktop::address::origin(url.href());
  if (!again || again->href() != url.href()) std::abort();
  return 0;
}
