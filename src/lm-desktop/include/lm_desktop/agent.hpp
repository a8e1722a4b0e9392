#pragma once
// The agent: one harness kept running for the organization the app is connected to, restarted
// after a growing pause when it keeps ending, and its page shown in a second window. Its state
// lives in Desktop (the harness slot, the recorded page and the run counter).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace lm_desktop {

struct Desktop;

namespace agent {

// The agent's web page as the harness announced it. The full address goes to a web view once;
// every later loading uses the root page.
struct Web {
  support::Url url;   // query and fragment included
  bool used = false;  // whether the full address was already handed to a web view
  // A copy of the address with the path "/", no query and no fragment.
  support::Url page() const;
};

// The label of the agent window.
inline constexpr std::string_view window_label = "agent";

// Where a harness lives and what runs it.
struct Harness {
  std::filesystem::path dir;
  std::filesystem::path node;
};

// The harness to run: LARKMOOR_HARNESS_DIR when set (even empty), run by LARKMOOR_NODE or "node";
// else the one carried under the resource folder, when both its files are there.
std::optional<Harness> find_harness(const std::optional<std::string>& harness_dir,
                                    const std::optional<std::string>& node,
                                    const std::optional<std::filesystem::path>& resources);

// The bundle's resource folder: "resources" beside the folder of the running executable.
std::optional<std::filesystem::path> resource_folder();
// The app's per-user data folder, or why there is none.
support::Result<std::filesystem::path, std::string> data_folder();

// The limits of the agent's life and where it looks for things; put one in the shell's managed
// state to change them (tests shorten the waits), else these defaults apply.
struct Options {
  std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(120);
  std::chrono::steady_clock::duration stop_limit = std::chrono::seconds(10);
  // How long one second of a restart pause lasts.
  std::chrono::steady_clock::duration pause_second = std::chrono::seconds(1);
  // A harness that lived this long ended by itself rather than failed.
  std::chrono::steady_clock::duration long_run = std::chrono::seconds(300);
  std::function<std::optional<std::filesystem::path>()> resources = resource_folder;
  std::function<support::Result<std::filesystem::path, std::string>()> data = data_folder;
};

// The pause before restart number `failures`: 5 s doubled per failure, at most 300 s.
std::chrono::seconds pause(std::uint32_t failures);

// Starts a run with no failures behind it as a task on the runtime; returns at once.
void start(std::shared_ptr<shell::Shell> app);
// Stops the stored harness, then starts a new one for the organization and its supervisor.
support::asio::awaitable<void> run(std::shared_ptr<shell::Shell> app, std::uint32_t failures);
// Whether a harness is stored (an ended one waiting for its restart included); waits while a
// run holds the harness slot.
support::asio::awaitable<bool> running(std::shared_ptr<Desktop> desktop);

// Records the page (or clears it) and points an open agent window at a new one.
void set_web(shell::Shell& app, Desktop& desktop, std::optional<Web> web);

// Brings the agent window forward or creates it. False when there is neither a window nor a page.
support::asio::awaitable<bool> open_window(std::shared_ptr<shell::Shell> app);

// The navigation, new-window and download handlers of the agent window.
shell::WindowHandlers window(const std::shared_ptr<shell::Shell>& app);
// The agent window showing `url`.
shell::WindowOptions window_options(const std::shared_ptr<shell::Shell>& app, std::string url);

}  // namespace agent
}  // namespace lm_desktop
