#include "lm_desktop/chrome.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log.hpp"
#include "support/paths.hpp"

namespace lm_desktop::chrome {

namespace fs = std::filesystem;

void register_in(const fs::path& config) {
  std::error_code ec;
  // The manifest names the running executable; without it there is nothing to keep in line.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return;

  for (const char* browser : browser_folders) {
    fs::path folder = config / browser;
    if (!fs::is_directory(folder, ec)) continue;
    fs::path hosts = folder / "NativeMessagingHosts";
    // No extension is accepted, so no browser should find a way to start us. Only a file or a
    // link can be our manifest: unlink takes nothing else, so a folder of that name stays.
    const fs::path manifest = hosts / manifest_name;
    if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
      support::log::warn(target, "the extension's host was not registered there",
                         {{"err", std::generic_category().message(errno)}, {"folder", hosts.string()}});
    }
  }
}

void start_link(const std::shared_ptr<lm_local::Chrome>& hub, const boost::asio::any_io_executor& runtime) {
  hub->allow({});
  if (auto path = socket()) {
    auto listening = boost::asio::co_spawn(
        runtime,
        [hub, path = *path]() -> boost::asio::awaitable<std::error_code> {
          auto status = co_await lm_local::Chrome::listen(hub, path);
          co_return status ? std::error_code{} : status.error();
        },
        boost::asio::use_future);
    std::string failure;
    try {
      if (auto ec = listening.get()) failure = ec.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) support::log::warn("lm_desktop", "no link to Chrome", {{"err", failure}});
  }
  if (auto config = support::paths::config()) register_in(*config);
}

}  // namespace lm_desktop::chrome
