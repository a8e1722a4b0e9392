#pragma once
// The desktop's side of the browser-extension bridge: the browsers' host manifests and the link's
// start-up; relay mode and the link socket's place are in chrome_relay.hpp.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lm_desktop/chrome_relay.hpp"
#include "lm_local/chrome.hpp"

namespace lm_desktop::chrome {

inline constexpr const char* target = "lm_desktop::chrome";

// The browsers' folders, under the per-user configuration folder, whose "NativeMessagingHosts"
// folder holds our host manifest.
inline constexpr const char* browser_folders[] = {
    "google-chrome", "google-chrome-beta", "chromium", "microsoft-edge", "BraveSoftware/Brave-Browser",
};
inline constexpr const char* manifest_name = "com.larkmoor.desktop.json";

// Brings the host manifests under `config` (the per-user configuration folder) in line with the
// accepted list, which is empty: our manifest is removed from every browser folder that exists.
// Failures are logged, never returned.
void register_in(const std::filesystem::path& config);

// The extension link at start-up: sets the accepted list (empty), opens the link socket on
// `runtime` and waits until it listens, then tends the host manifests. Blocks the calling thread,
// which must not be one of the runtime's. Failures are logged and the app goes on.
void start_link(const std::shared_ptr<lm_local::Chrome>& hub, const boost::asio::any_io_executor& runtime);

}  // namespace lm_desktop::chrome
