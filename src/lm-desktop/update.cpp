/*
 * Decides whether self-update runs, and runs it. configured and usable check the feed: they refuse
 * a blank key, no endpoints, unsigned versions, unchecked certificates and plain HTTP beyond this
 * machine. replaceable refuses installs owned by a package manager. start spawns a task that calls
 * check after timing.first and then every timing.every; check asks the feed, downloads a newer
 * version and parks it in the shell's Pending slot. install_pending, reached through on_exit,
 * takes it out and installs it, and while an update waits, check leaves the feed alone.
 */
#include "lm_desktop/update.hpp"

#include <algorithm>
#include <cctype>

#include "support/log.hpp"

namespace lm_desktop::update {

namespace log = support::log;

// A missing section gives no feed and logs nothing; a section that does not read is logged as an
// error. Both mean no updates.
std::optional<Feed> configured(const support::json::Value* section) {
  if (section == nullptr) return std::nullopt;
  auto feed = read_feed(*section);
  if (!feed) {
    log::error(target, "the update feed's configuration does not read: no updates", {{"err", feed.error()}});
    return std::nullopt;
  }
  return *std::move(feed);
}

namespace {

// An empty string counts as blank, since all_of over an empty range is true. The cast to unsigned
// char keeps isspace defined for bytes above 0x7f.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

bool usable(const Feed& feed) {
  if (blank(feed.pubkey) || feed.endpoints.empty()) {
    log::error(target, "the update feed has no public key or no address: no updates");
    return false;
  }
  if (!feed.require_signed_version) {
    log::error(target, "the update feed does not check the version signed: no updates");
    return false;
  }
  if (feed.dangerous_accept_invalid_certs || feed.dangerous_accept_invalid_hostnames) {
    log::error(target, "the update feed does not check its certificate: no updates");
    return false;
  }
  // Plain HTTP passes only when every endpoint is on this machine, as
  // shell::updater::on_this_machine judges. With the flag off, the endpoints are not looked at
  // here.
  if (feed.dangerous_insecure_transport_protocol &&
      !std::all_of(feed.endpoints.begin(), feed.endpoints.end(), shell::updater::on_this_machine)) {
    log::error(target, "the update feed allows plain HTTP beyond this machine: no updates");
    return false;
  }
  return true;
}

// True only when a section is present, reads, and passes every check of usable; each refusal has
// already logged its reason.
bool gate(const support::json::Value* section) {
  const auto feed = configured(section);
  return feed && usable(*feed);
}

// A failed lookup is logged as a warning and a package-managed install at info level; both mean no
// self-update.
bool replaceable(const support::Result<shell::updater::Install, std::string>& install) {
  if (!install) {
    log::warn(target, "the app does not run from a bundle of its own: no updates", {{"err", install.error()}});
    return false;
  }
  if (install->owner == shell::updater::Owner::PackageManager) {
    log::info(target, "the package manager updates this install: no self-update", {{"folder", install->folder.string()}});
    return false;
  }
  return true;
}

// Only logs what shell::updater::tidy did with an interrupted update in the bundle; its failures
// are not returned to the caller.
void tidy(const std::filesystem::path& bundle) {
  const auto done = shell::updater::tidy(bundle);
  for (const auto& version : done.completed) log::info(target, "an interrupted update was completed", {{"version", version}});
  for (const auto& path : done.removed)
    log::info(target, "the leftovers of an interrupted update were removed", {{"path", path.string()}});
  for (const auto& failure : done.failures)
    log::warn(target, "the leftovers of an interrupted update were not removed", {{"err", failure}});
}

std::shared_ptr<shell::updater::Facility> facility(const Feed& feed, const shell::Version& running,
                                                   const std::filesystem::path& bundle) {
  shell::updater::Settings settings;
  settings.bundle = bundle;
  settings.endpoints = feed.endpoints;
  settings.pubkey = feed.pubkey;
  // Trimmed: the gate looks at the key without its surrounding blanks too.
  const auto first = settings.pubkey.find_first_not_of(" \t\r\n");
  const auto last = settings.pubkey.find_last_not_of(" \t\r\n");
  // last - first + 1 is the length of the kept span, so "  abc\n" becomes "abc". A key of blanks
  // only has no first, and becomes empty.
  settings.pubkey = first == std::string::npos ? "" : settings.pubkey.substr(first, last - first + 1);
  settings.insecure_transport = feed.dangerous_insecure_transport_protocol;
  settings.current = running;
  return std::make_shared<shell::updater::Facility>(std::move(settings));
}

// ---------------------------------------------------------------------------------------------

bool Pending::waiting() const {
  // The slot holds at most one downloaded update: put replaces any earlier one, and take empties
  // it. The mutex guards each call against concurrent callers.
  std::lock_guard lock(mutex_);
  return content_.has_value();
}

void Pending::put(Content content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

std::optional<Pending::Content> Pending::take() {
  std::lock_guard lock(mutex_);
  // Reading and emptying happen in one locked step, so two takers can never both get the same
  // update.
  return std::exchange(content_, std::nullopt);
}

support::asio::awaitable<void> check(std::shared_ptr<shell::Shell> app) {
  auto slot = app->state<Pending>();
  // With no Pending slot there is nowhere to keep a download, so nothing is checked.
  if (!slot || slot->waiting()) co_return;  // an update waits for the exit: the feed is not asked
  auto facility = app->state<shell::updater::Facility>();
  auto updater = facility ? facility->updater()
                          : support::Result<shell::updater::Updater, std::string>(
                                support::Err{std::string("the shell has no update facility")});
  if (!updater) {
    log::warn(target, "the updater could not start", {{"err", updater.error()}});
    co_return;
  }
  // offered is an error when the feed cannot be read, an empty optional when nothing newer is
  // offered, and the update otherwise.
  auto offered = co_await updater->check();
  if (!offered) {
    log::warn(target, "the update feed could not be read", {{"err", offered.error()}});
    co_return;
  }
  if (!offered->has_value()) {
    log::debug(target, "the app is up to date");
    co_return;
  }
  auto update = std::move(**offered);
  const auto version = update.version.text();
  log::info(target, "downloading an update", {{"version", version}});
  auto bytes = co_await updater->download(update);
  if (!bytes) {
    log::warn(target, "the update was not taken", {{"version", version}, {"err", bytes.error()}});
    co_return;
  }
  // The version text was copied before this point, because update is moved into the slot here.
  slot->put({std::move(update), std::move(*bytes)});
  log::info(target, "update downloaded and verified: it installs when the app quits", {{"version", version}});
}

namespace {

// The task holds the shell weakly, so that a waiting task keeps nothing alive.
support::asio::awaitable<void> run_task(std::weak_ptr<shell::Shell> shell, Timing timing) {
  support::asio::steady_timer timer(co_await support::asio::this_coro::executor);
  timer.expires_after(timing.first);
  co_await timer.async_wait(support::asio::use_awaitable);
  for (;;) {
    // The shell is locked afresh on each round and handed into check, so a shell that has gone
    // ends the loop at the next wake. Checks never overlap, since each wait starts only after a
    // check returns.
    auto app = shell.lock();
    if (!app) co_return;
    co_await check(std::move(app));
    timer.expires_after(timing.every);
    co_await timer.async_wait(support::asio::use_awaitable);
  }
}

}  // namespace

void start(std::shared_ptr<shell::Shell> app, Timing timing) {
  auto runtime = app->state<support::Runtime>();
  if (!runtime) return;
  // The task receives only a weak reference built from app; without a Runtime in the shell, no
  // task starts.
  support::spawn(runtime->executor(), run_task(app, timing), target, "update");
}

void install_pending(const std::shared_ptr<shell::Shell>& app) {
  auto slot = app->state<Pending>();
  if (!slot) return;
  // take empties the slot before installing, so a failed install is not tried again on a later
  // exit.
  auto content = slot->take();
  if (!content) return;
  const auto version = content->update.version.text();
  log::info(target, "installing the update", {{"version", version}});
  auto facility = app->state<shell::updater::Facility>();
  auto updater = facility ? facility->updater()
                          : support::Result<shell::updater::Updater, std::string>(
                                support::Err{std::string("the shell has no update facility")});
  // A missing facility, or an updater that does not start, ends in the same logged error as a
  // failed install.
  support::Status<std::string> installed =
      updater ? updater->install(content->update, content->bytes) : support::Status<std::string>(support::Err{updater.error()});
  if (installed) log::info(target, "update installed", {{"version", version}});
  else log::error(target, "the update did not install", {{"version", version}, {"err", installed.error()}});
}

void on_exit(const std::shared_ptr<shell::Shell>& app) { install_pending(app); }

}  // namespace lm_desktop::update
