#include "lm_desktop/window.hpp"

#include "lm_desktop/browser.hpp"
#include "lm_desktop/desktop.hpp"
#include "lm_desktop/downloads.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"
#include "lm_desktop/navigation.hpp"
#include "support/log.hpp"

namespace lm_desktop {

namespace {

using namespace navigation;

constexpr const char* target = "lm_desktop";

std::optional<support::Url> organization(const std::shared_ptr<Desktop>& desktop) {
  return desktop ? desktop->origin() : std::nullopt;
}

// Any frame of the main window is about to load `text`. What the main window's policy does beyond
// letting a page load (a sign-in, the system's mail or phone program) belongs to the main frame
// alone: a frame of another site inside the organization's page must not set it off.
shell::Navigation on_navigation(const std::weak_ptr<shell::Shell>& weak, const std::string& text) {
  auto url = support::Url::parse(text);
  if (!url) return shell::Navigation::Stop;  // nothing a web view would load
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  switch (decide_main(*url, organization(desktop), shell::app_scheme)) {
    case MainNavigation::Go:
      return shell::Navigation::Go;
    case MainNavigation::SignIn:
    case MainNavigation::System:
      return shell::Navigation::MainFrame;
    case MainNavigation::OtherApp:
      support::log::info(target, "a page asked for another app; ignored", {{"scheme", url->scheme()}});
      return shell::Navigation::Stop;
  }
  return shell::Navigation::Stop;
}

// The main frame was sent to `text`, which it did not load: the main window's policy acts.
void on_main_frame(const std::weak_ptr<shell::Shell>& weak, const std::string& text) {
  auto url = support::Url::parse(text);
  if (!url) return;
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  if (!app) return;
  switch (decide_main(*url, organization(desktop), shell::app_scheme)) {
    case MainNavigation::SignIn:
      if (auto runtime = app->state<support::Runtime>()) {
        support::spawn(runtime->executor(), sign_in::start(app, *url), target, "sign-in");
      }
      return;
    case MainNavigation::System:
      browser::open_outside(*app, text, target);
      return;
    case MainNavigation::Go:
    case MainNavigation::OtherApp:
      return;  // the organization changed meanwhile: nothing of the old one's to do
  }
}

// The organization, or the connect view when there is none.
support::Url home(const std::optional<support::Url>& origin) { return origin ? *origin : local("connect"); }

void on_new_window(const std::weak_ptr<shell::Shell>& weak, const std::string& text) {
  auto url = support::Url::parse(text);
  if (!url) return;
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  switch (decide_new_window(*url, organization(desktop))) {
    case NewWindow::MainWindow:
      desktop->show(*url);
      return;
    case NewWindow::System:
      if (app) browser::open_outside(*app, text, target);
      return;
    case NewWindow::Nothing:
      return;
  }
}

void on_page_load(const std::weak_ptr<shell::Shell>& weak, const std::string& text, shell::LoadEvent event) {
  support::log::debug(target, "page load", {{"url", text}, {"event", shell::to_string(event)}});
  if (event == shell::LoadEvent::Finished) return;
  auto url = support::Url::parse(text);
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  if (!desktop) return;
  const auto origin = desktop->origin();
  if (event == shell::LoadEvent::Failed) {
    // What the web view will not show (a redirect to a data: address, a port it refuses) leaves
    // the window on an error of the engine's: the organization comes back instead. Its own pages
    // failing keep that error in view, since loading them again would fail the same way.
    if (url && origin && same_origin(*url, *origin)) return;
    desktop->show(home(origin));
    return;
  }
  if (!url) return;
  // The shell serves the app's own pages only over its own scheme, never at an http host.
  if (!leaves_organization(*url, origin, "")) return;
  // The organization comes back at once: waiting for the opener would leave the other site in the
  // main window for as long as xdg-open runs.
  browser::open_outside(*app, text, target);
  desktop->show(home(origin));
}

// The process of the main window's pages ended and left it blank: the page it showed comes back
// (the app's own page, or else the organization), a few times a minute at most; past that the
// window stays on the app's own page that says so.
void on_process_ended(const std::weak_ptr<shell::Shell>& weak, Reloads& reloads, const std::string& text) {
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  if (!desktop) return;
  const auto stopped = local("stopped");
  if (!reloads.take(Reloads::Clock::now())) {
    if (text != stopped.href()) desktop->show(stopped);
    return;
  }
  auto url = support::Url::parse(text);
  desktop->show(url && shell::is_app_page(text) ? *url : home(desktop->origin()));
}

}  // namespace

std::function<bool(shell::DownloadEvent&)> on_download(const std::shared_ptr<shell::Shell>& app) {
  return [folder = app->download_folder()](shell::DownloadEvent& event) {
    if (auto* requested = std::get_if<shell::DownloadRequested>(&event)) {
      if (!folder) return false;
      // A new account may not have it yet. A folder that cannot be made shows as a failed download.
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      requested->destination = free_download_path(*folder, requested->destination);
      return true;
    }
    const auto& finished = std::get<shell::DownloadFinished>(event);
    if (!finished.success) support::log::warn(target, "a download failed", {{"url", finished.url}});
    return true;
  };
}

shell::WindowHandlers window(const std::shared_ptr<shell::Shell>& app) {
  std::weak_ptr<shell::Shell> weak = app;
  shell::WindowHandlers handlers;
  handlers.navigation = [weak](const std::string& url) { return on_navigation(weak, url); };
  handlers.main_frame = [weak](const std::string& url) { on_main_frame(weak, url); };
  handlers.new_window = [weak](const std::string& url) { on_new_window(weak, url); };
  handlers.page_load = [weak](const std::string&, const std::string& url, shell::LoadEvent event) {
    on_page_load(weak, url, event);
  };
  // Called on the main thread only, so the count needs no lock.
  handlers.process_ended = [weak, reloads = std::make_shared<Reloads>()](const std::string& url) {
    on_process_ended(weak, *reloads, url);
  };
  handlers.download = on_download(app);
  return handlers;
}

shell::WindowOptions main_window_options(const std::shared_ptr<shell::Shell>& app, std::string first_page) {
  shell::WindowOptions options;
  options.label = std::string(main_window);
  options.url = std::move(first_page);
  options.title = "Larkmoor";
  options.size = {1280, 800};
  options.min_size = shell::Size{900, 600};
  options.init_script = "window.__LARKMOOR_DESKTOP__ = true;";
  // A frame of another site inside the organization's page opens nothing.
  options.new_windows = shell::NewWindows::MainFrame;
  options.handlers = window(app);
  return options;
}

}  // namespace lm_desktop
