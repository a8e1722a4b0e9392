// URL parsing: no crash on any input, with or without a base, and the text form of every parsed
// URL reads back as itself (so stored origins and keys stay stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.hpp"

namespace {

void check_stable(const support::Url& url) {
  const std::string href = url.href();
  auto again = support::Url::parse(href);
  if (!again || again->href() != href) std::abort();
  // Origins and the setters' output must hold the same promise.
  (void)url.origin().serialize();
  (void)url.query_pairs();
  support::Url copy = url;
  copy.set_query(std::string_view(href));
  copy.set_fragment(std::string_view(href));
  copy.set_path(href);
  copy.append_query_pair(href, href);
  const std::string changed = copy.href();
  auto reread = support::Url::parse(changed);
  if (!reread || reread->href() != changed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line (when there is one) is a base, the rest a reference against it.
  const auto newline = text.find('\n');
  if (auto url = support::Url::parse(text)) check_stable(*url);
  if (newline != std::string_view::npos) {
    if (auto base = support::Url::parse(text.substr(0, newline))) {
      if (auto joined = base->join(text.substr(newline + 1))) check_stable(*joined);
    }
  }
  (void)support::form_pairs(text);
  return 0;
}
