/*
 * Finds the extension relay's socket under the app's config folder and runs the relay there;
 * without a config folder the result is 1.
 */
#include "lm_desktop/chrome_relay.hpp"

#include "lm_local/chrome.hpp"
#include "support/paths.hpp"

namespace lm_desktop::chrome {

int relay(const std::string& origin) {
  auto path = socket();
  if (!path) return 1;
  return lm_local::run_relay(origin, *path);
}

std::optional<std::filesystem::path> socket() {
  auto config = support::paths::config();
  if (!config) return std::nullopt;
  return *config / support::paths::app_id / "chrome.sock";
}

}  // namespace lm_desktop::chrome
