/*
 * Starts, restarts and stops the agent harness for the organization and keeps the agent window
 * following it. run holds the sidecar slot's lock while it stops any previous harness, builds
 * launch settings and starts a new one, records the window address through set_web, then spawns
 * supervise. supervise waits for the harness to exit and, after a pause that grows with quick
 * failures, calls run again. A run counter in Desktop lets a supervisor act only while its run is
 * the newest. The window handlers send each navigation where navigation::decide_agent says: the
 * agent window, the main window, the system browser, or nowhere.
 */
#include "lm_desktop/agent.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lm_desktop/browser.hpp"
#include "lm_desktop/desktop.hpp"
#include "lm_desktop/navigation.hpp"
#include "lm_desktop/window.hpp"
#include "lm_local/sidecar.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace lm_desktop::agent {

namespace {

namespace fs = std::filesystem;
using support::asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr const char* target = "lm_desktop::agent";

// A variable that is set but empty still yields a value; only an unset one gives nullopt.
std::optional<std::string> env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// Options stored in the app state replace the defaults wholesale.
Options options_of(const shell::Shell& app) {
  if (auto set = app.state<Options>()) return *set;
  return Options{};
}

// The address an agent window is to load for the recorded page, marking the full one as handed.
std::string next_address(Web& web) {
  std::string address = web.used ? web.page().href() : web.url.href();
  web.used = true;
  return address;
}

// The harness settings for the organization; logs and answers nothing when there is no harness
// or no data folder.
std::optional<lm_local::SidecarConfig> launch_config(const Desktop& desktop, const Options& options,
                                                     const support::Url& origin) {
  // Without a resources callable no carried harness is looked for, so only LARKMOOR_HARNESS_DIR
  // can supply one.
  const auto resources = options.resources ? options.resources() : std::nullopt;
  auto harness = find_harness(env("LARKMOOR_HARNESS_DIR"), env("LARKMOOR_NODE"), resources);
  if (!harness) {
    support::log::info(target, "no harness (none carried, no LARKMOOR_HARNESS_DIR): no agent here");
    return std::nullopt;
  }
  auto data = options.data ? options.data() : data_folder();
  if (!data) {
    support::log::error(target, "no data folder: no agent", {{"err", data.error()}});
    return std::nullopt;
  }
  auto api = support::Url::parse(desktop.local_api.url);
  if (!api) {
    // The local API always reports a URL; without one the harness could not reach it.
    support::log::error(target, "the agent did not start",
                        {{"err", "the local API's address is no URL: " + desktop.local_api.url}});
    return std::nullopt;
  }
  // The harness keeps its own data under "agent" in the data folder.
  return lm_local::SidecarConfig{std::move(harness->node), std::move(harness->dir), *data / "agent", origin,
                                 *std::move(api), desktop.local_api.token, {}};
}

awaitable<void> supervise(std::weak_ptr<shell::Shell> weak, std::uint64_t number, Clock::time_point started,
                          std::uint32_t failures, lm_local::sidecar::Exited exited, Options options) {
  co_await exited.wait();
  // Woken without an end: the runtime is going away.
  if (!exited.is_set()) co_return;
  const auto noticed = Clock::now();
  std::uint32_t next = 0;
  {
    auto app = weak.lock();
    auto desktop = app ? app->state<Desktop>() : nullptr;
    // The app is gone or a newer run has begun, so this harness is stale and its supervisor does
    // nothing.
    if (!desktop || desktop->agent_runs.load() != number) co_return;
    // The window stops following the harness that has just ended.
    set_web(*app, *desktop, std::nullopt);
    // A run that lasted at least long_run resets the count to 0; otherwise it goes up by one,
    // stopping at UINT32_MAX. With 2 failures and a quick exit, next is 3.
    next = noticed - started >= options.long_run ? 0 : (failures == UINT32_MAX ? failures : failures + 1);
  }
  // For next = 3 the pause is 5 s × 8 = 40 s.
  const auto delay = pause(next);
  support::log::error(target, "the agent stopped; it starts again", {{"delay", std::to_string(delay.count()) + "s"}});

  // Nothing is held while sleeping, so a quitting app is not kept alive by the pause.
  support::asio::steady_timer timer(co_await support::asio::this_coro::executor, delay.count() * options.pause_second);
  co_await timer.async_wait(support::asio::use_awaitable);

  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  // Checked again after the sleep, since the app may have quit or another run begun meanwhile.
  if (!desktop || desktop->agent_runs.load() != number) co_return;
  // Only app is passed on, so this frame drops its own hold on the desktop state first.
  desktop.reset();
  co_await run(std::move(app), next);
}

}  // namespace

support::Url Web::page() const {
  support::Url root = url;
  root.set_path("/");
  root.set_query(std::nullopt);
  root.set_fragment(std::nullopt);
  return root;
}

std::optional<Harness> find_harness(const std::optional<std::string>& harness_dir, const std::optional<std::string>& node,
                                    const std::optional<fs::path>& resources) {
  if (harness_dir) return Harness{fs::path(*harness_dir), fs::path(node ? *node : std::string("node"))};
  if (!resources) return std::nullopt;
  Harness carried{*resources / "sidecar" / "harness", *resources / "sidecar" / "node" / "node"};
  if (!regular_file(carried.node) || !regular_file(carried.dir / "dist" / "desktop-main.js")) return std::nullopt;
  return carried;
}

std::optional<fs::path> resource_folder() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  // <bundle>/bin/larkmoor -> <bundle>/resources
  return exe.parent_path().parent_path() / "resources";
}

support::Result<fs::path, std::string> data_folder() {
  auto data = support::paths::data();
  if (!data) return support::Err{std::string("there is no per-user data folder (no home folder)")};
  return *data / support::paths::app_id;
}

std::chrono::seconds pause(std::uint32_t failures) {
  // The doubling factor stops at 2^6, so huge counts cannot overflow the shift: 0 gives 5 s, 1
  // gives 10 s, 5 gives 160 s, and 6 or more give 320 s, which the cap brings down to 300 s.
  const auto doubled = std::chrono::seconds(5) * (1 << std::min<std::uint32_t>(failures, 6));
  return std::min(doubled, std::chrono::seconds(std::chrono::seconds(300)));
}

void start(std::shared_ptr<shell::Shell> app) {
  // Without an app or a runtime nothing starts and no error is logged.
  auto runtime = app ? app->state<support::Runtime>() : nullptr;
  if (!runtime) return;
  // The first run begins with no failures counted.
  support::spawn(runtime->executor(), run(std::move(app), 0), target, "agent");
}

awaitable<void> run(std::shared_ptr<shell::Shell> app, std::uint32_t failures) {
  auto desktop = app->state<Desktop>();
  if (!desktop) co_return;
  const Options options = options_of(*app);

  // Runs never overlap: the slot stays locked across the old harness's stop and the new start.
  auto guard = co_await desktop->sidecar.lock.lock();
  // Each run takes the next number; supervisors compare against it to tell whether they are still
  // current.
  const std::uint64_t number = desktop->agent_runs.fetch_add(1) + 1;

  // The slot is emptied and the window detached before the old harness is stopped, so nothing
  // follows a harness that is going away.
  if (auto old = std::exchange(desktop->sidecar.sidecar, nullptr)) {
    set_web(*app, *desktop, std::nullopt);
    co_await lm_local::Sidecar::stop_within(std::move(*old), options.stop_limit);
  }

  const auto origin = desktop->origin();
  // Without an organization no harness runs and the slot stays empty.
  if (!origin) co_return;

  auto config = launch_config(*desktop, options, *origin);
  if (!config) co_return;
  // ready_limit bounds how long starting may take before it counts as failed.
  auto started = co_await lm_local::Sidecar::start(*std::move(config), options.ready_limit);
  if (!started) {
    support::log::error(target, "the agent did not start", {{"err", started.error().text()}});
    co_return;
  }

  support::log::info(target, "the agent runs", {{"origin", origin->href()}});
  // used is false, so the next window to load gets the full address first.
  set_web(*app, *desktop, Web{started->window(), false});
  // The exit signal is taken before the sidecar is moved into the slot.
  auto exited = started->exited();
  desktop->sidecar.sidecar = std::make_shared<lm_local::Sidecar>(*std::move(started));
  // The lock is released before the supervisor starts, so later runs and running() can take the
  // slot.
  guard.release();

  const auto at = Clock::now();
  auto runtime = app->state<support::Runtime>();
  if (!runtime) co_return;
  // supervise receives app as a weak pointer, so a waiting supervisor does not keep the app alive.
  support::spawn(runtime->executor(), supervise(app, number, at, failures, std::move(exited), options), target,
                 "agent supervisor");
}

awaitable<bool> running(std::shared_ptr<Desktop> desktop) {
  // Answering under the lock waits out a run that is stopping or starting a harness.
  auto guard = co_await desktop->sidecar.lock.lock();
  co_return desktop->sidecar.sidecar != nullptr;
}

void set_web(shell::Shell& app, Desktop& desktop, std::optional<Web> web) {
  // The slot is replaced and the next address chosen in one with() call; when no window exists
  // nothing is handed out and used stays false, so the first window later gets the full address.
  const auto chosen = desktop.web.with([&](std::optional<Web>& slot) -> std::optional<std::string> {
    slot = std::move(web);
    // Without a window the full address waits for the first one.
    if (!slot || !app.has_window(window_label)) return std::nullopt;
    return next_address(*slot);
  });
  // Navigation happens after with() has returned, and only when a window still exists.
  if (!chosen || !app.has_window(window_label)) return;
  if (auto loaded = app.navigate(window_label, *chosen); !loaded) {
    support::log::error(target, "the agent window did not follow the agent", {{"err", loaded.error()}});
  }
}

awaitable<bool> open_window(std::shared_ptr<shell::Shell> app) {
  // A window that already exists is only raised; the recorded address is not touched.
  if (app->has_window(window_label)) {
    (void)app->unminimize(window_label);
    (void)app->show(window_label);
    (void)app->focus(window_label);
    co_return true;
  }
  auto desktop = app->state<Desktop>();
  if (!desktop) co_return false;
  const auto chosen = desktop->web.with([](std::optional<Web>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    return next_address(*slot);
  });
  // With no harness recorded there is nothing to show, so no window opens.
  if (!chosen) co_return false;

  if (auto made = app->create_window(window_options(app, *chosen)); !made) {
    support::log::error(target, "the agent window did not open", {{"err", made.error()}});
    // The full address was never shown: the next window gets it, unless the page changed since.
    desktop->web.with([&](std::optional<Web>& slot) {
      if (slot && slot->url.href() == *chosen) slot->used = false;
    });
  }
  co_return true;
}

// The handlers hold only a weak pointer; each decision locks the app again and gives up when it
// has gone.
shell::WindowHandlers window(const std::shared_ptr<shell::Shell>& handle) {
  std::weak_ptr<shell::Shell> weak = handle;
  struct Asked {
    std::shared_ptr<shell::Shell> app;
    std::shared_ptr<Desktop> desktop;
    navigation::AgentDecision decision = navigation::AgentDecision::Ignore;
  };
  // What decide_agent says about the address, with what the handlers act on.
  auto ask = [weak](const support::Url& url) -> std::optional<Asked> {
    auto app = weak.lock();
    auto desktop = app ? app->state<Desktop>() : nullptr;
    if (!desktop) return std::nullopt;
    // The decision weighs the address against the harness's page and the organization's origin.
    auto decision = navigation::decide_agent(url, desktop->web_page(), desktop->origin());
    return Asked{std::move(app), std::move(desktop), decision};
  };

  shell::WindowHandlers handlers;
  // The agent window's own page and its frames are the harness's; its policy answers for every
  // frame alike.
  auto goes = [ask](const std::string& text) -> bool {
    // An address that does not parse never loads in the agent window.
    auto url = support::Url::parse(text);
    if (!url) return false;
    auto asked = ask(*url);
    if (!asked) return false;
    switch (asked->decision) {
      case navigation::AgentDecision::Stay:
        return true;
      case navigation::AgentDecision::MainWindow:
        // The address opens in the main window instead, and the agent window stays where it is.
        asked->desktop->show(*url);
        asked->desktop->focus();
        return false;
      case navigation::AgentDecision::System:
        browser::open_outside(*asked->app, url->href(), target);
        return false;
      case navigation::AgentDecision::Ignore:
        support::log::info(target, "the agent window was asked to go elsewhere; ignored", {{"scheme", url->scheme()}});
        return false;
    }
    return false;
  };
  handlers.navigation = [goes](const std::string& text) {
    return goes(text) ? shell::Navigation::Go : shell::Navigation::Stop;
  };
  handlers.new_window = [ask](const std::string& text) {
    auto url = support::Url::parse(text);
    if (!url) return;
    auto asked = ask(*url);
    if (!asked) return;
    switch (asked->decision) {
      case navigation::AgentDecision::Stay:
        // A new-window request the harness keeps loads in the agent window itself, but only for
        // http or https and only while that window exists; any other scheme is dropped.
        if ((url->scheme() == "http" || url->scheme() == "https") && asked->app->has_window(window_label)) {
          (void)asked->app->navigate(window_label, url->href());
        }
        return;
      case navigation::AgentDecision::MainWindow:
        asked->desktop->show(*url);
        asked->desktop->focus();
        return;
      case navigation::AgentDecision::System:
        browser::open_outside(*asked->app, url->href(), target);
        return;
      case navigation::AgentDecision::Ignore:
        return;
    }
  };
  // Downloads from the agent window go through the same on_download handling built from the app.
  handlers.download = on_download(handle);
  return handlers;
}

shell::WindowOptions window_options(const std::shared_ptr<shell::Shell>& app, std::string url) {
  shell::WindowOptions options;
  // The fixed label is how has_window, navigate and the other calls in this file find the window.
  options.label = std::string(window_label);
  options.url = std::move(url);
  options.title = "Larkmoor: agent on this computer";
  options.size = shell::Size{960, 800};
  options.min_size = shell::Size{600, 480};
  options.handlers = window(app);
  return options;
}

}  // namespace lm_desktop::agent
