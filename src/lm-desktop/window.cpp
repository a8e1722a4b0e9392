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

bool on_navigation(const std::weak_ptr<shell::Shell>& weak, const std::string& text) {
  auto url = support::Url::parse(text);
  if (!url) return false;  // nothing a web view would load
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  switch (decide_main(*url, organization(desktop), shell::app_scheme)) {
    case MainNavigation::Go:
      return true;
    case MainNavigation::SignIn:
      if (auto runtime = app ? app->state<support::Runtime>() : nullptr) {
        support::spawn(runtime->executor(), sign_in::start(app, *url), target, "sign-in");
      }
      return false;
    case MainNavigation::System:
      if (app) browser::open_outside(*app, text, target);
      return false;
    case MainNavigation::OtherApp:
      support::log::info(target, "a page asked for another app; ignored", {{"scheme", url->scheme()}});
      return false;
  }
  return false;
}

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
  if (event != shell::LoadEvent::Started) return;
  auto url = support::Url::parse(text);
  if (!url) return;
  auto app = weak.lock();
  auto desktop = app ? app->state<Desktop>() : nullptr;
  if (!desktop) return;
  const auto origin = desktop->origin();
  // The shell serves the app's own pages only over its own scheme, never at an http host.
  if (!leaves_organization(*url, origin, "")) return;
  // The organization comes back at once: waiting for the opener would leave the other site in the
  // main window for as long as xdg-open runs.
  browser::open_outside(*app, text, target);
  desktop->show(origin ? *origin : local("connect"));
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
  handlers.new_window = [weak](const std::string& url) { on_new_window(weak, url); };
  handlers.page_load = [weak](const std::string&, const std::string& url, shell::LoadEvent event) {
    on_page_load(weak, url, event);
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
  options.handlers = window(app);
  return options;
}

}  // namespace lm_desktop
