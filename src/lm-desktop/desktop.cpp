/*
 * Moves the app's main window between pages. show navigates it to a url, local builds the app's
 * own index page with view and attempt query pairs, and to_sign_in_page picks the organization's
 * sign-in page or the connect view.
 */
#include "lm_desktop/desktop.hpp"

#include <string>

#include "support/log.hpp"

namespace lm_desktop {

namespace {
// The app's own page at the shell's local application origin.
support::Url index_page() {
  return *support::Url::parse(std::string(shell::app_origin) + "/index.html");
}
}  // namespace

void Desktop::show(const support::Url& url) {
  // The navigation count rises even when there is no window to move.
  navigations.fetch_add(1);
  if (!app->has_window(main_window)) return;
  const std::string text = url.href();
  if (auto shown = app->navigate(main_window, text); !shown) {
    support::log::error("lm_desktop", "the window did not navigate", {{"err", shown.error()}, {"url", text}});
  }
}

void Desktop::focus() {
  if (!app->has_window(main_window)) return;
  (void)app->unminimize(main_window);
  (void)app->focus(main_window);
}

std::optional<support::Url> Desktop::web_page() const {
  return web.with([](const std::optional<agent::Web>& w) -> std::optional<support::Url> {
    if (!w) return std::nullopt;
    return w->page();
  });
}

support::Url local(std::string_view view) {
  support::Url url = index_page();
  // E.g. local("connect") gives index.html?view=connect under the app origin; local_for then adds
  // &attempt=3.
  url.append_query_pair("view", view);
  return url;
}

support::Url local_for(std::string_view view, std::uint64_t attempt) {
  support::Url url = local(view);
  url.append_query_pair("attempt", std::to_string(attempt));
  return url;
}

void to_sign_in_page(Desktop& desktop) {
  if (auto origin = desktop.origin()) {
    // If /sign-in cannot be joined, the connect view is shown, as it is with no origin.
    if (auto page = origin->join("/sign-in")) {
      desktop.show(*page);
      return;
    }
  }
  desktop.show(local("connect"));
}

}  // namespace lm_desktop
