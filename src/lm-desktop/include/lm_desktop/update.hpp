#pragma once
// Updates: the gate that decides from the configuration's "updater" section whether updates are
// on for this run, the background task that checks the feed and keeps a verified download in the
// pending slot, and the install of that download when the app exits.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lm_desktop/update_feed.hpp"
#include "shell/shell.hpp"
#include "shell/updater.hpp"
#include "support/runtime.hpp"

namespace lm_desktop::update {

inline constexpr const char* target = "lm_desktop::update";

// The Feed read from the section (null: no "updater" section), or nothing; an unreadable section
// is logged.
std::optional<Feed> configured(const support::json::Value* section);
// Whether updates may run with this Feed; logs the first check that fails.
bool usable(const Feed& feed);
// Updates are on for this run: configured and usable.
bool gate(const support::json::Value* section);

// Whether the running program's install may be replaced by an update: only a bundle that the
// install made for this app. A package manager's install is the package manager's to update
// (logged at info); any other folder is logged with the reason. Either way updates are off.
bool replaceable(const support::Result<shell::updater::Install, std::string>& install);

// Repairs what an install cut short left beside the bundle (its work folder, a swap done halfway),
// at start-up, before any check; logs what it did.
void tidy(const std::filesystem::path& bundle);

// The shell's update facility for this Feed, the running version and the bundle it replaces.
std::shared_ptr<shell::updater::Facility> facility(const Feed& feed, const shell::Version& running,
                                                   const std::filesystem::path& bundle);

// The slot of a downloaded, verified update waiting for the exit. Its lock is held only to look,
// fill or take, never across a request or the install.
class Pending {
 public:
  struct Content {
    shell::updater::Update update;
    std::string bytes;
  };
  bool waiting() const;
  void put(Content content);
  std::optional<Content> take();

 private:
  mutable std::mutex mutex_;
  std::optional<Content> content_;
};

// The task's waits: before the first check, and between checks.
struct Timing {
  std::chrono::milliseconds first{std::chrono::seconds(10)};
  std::chrono::milliseconds every{std::chrono::seconds(86'400)};
};

// Starts the update task on the runtime and returns at once; the task runs for the process's life.
void start(std::shared_ptr<shell::Shell> app, Timing timing = {});
// One check: the feed, then the download into the pending slot.
support::asio::awaitable<void> check(std::shared_ptr<shell::Shell> app);
// Installs the pending update, if any (the notice of exit).
void install_pending(const std::shared_ptr<shell::Shell>& app);
// The run-event handler's part: called with the notice of exit only.
void on_exit(const std::shared_ptr<shell::Shell>& app);

}  // namespace lm_desktop::update
