#include "lm_desktop/entry.hpp"

#include <cstring>
#include <string_view>

#include "lm_desktop/chrome.hpp"
#include "support/log.hpp"

namespace lm_desktop {

namespace {
constexpr std::string_view relay_prefix = "chrome-extension://";
}

int entry(int argc, char** argv) {
  // Only the first argument decides, byte for byte; relay mode sets up nothing else.
  if (argc > 1 && std::string_view(argv[1]).substr(0, relay_prefix.size()) == relay_prefix) {
    return chrome::relay(argv[1]);
  }
  support::log::install(support::log::from_environment());
  support::log::forward_glib();
  support::log::info("lm_desktop", "starting");
  return 0;
}

}  // namespace lm_desktop
