/*
 * Finds the main window's session token for the agent. session_token takes the current
 * organization and lists the main window's cookies for it through the shell's callback. It then
 * returns the value of the cookie named by lm_local::cell::session_cookie for that origin.
 * WindowSignIn::token reaches the Desktop through a weak shell reference.
 */
#include "lm_desktop/window_sign_in.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lm_desktop/desktop.hpp"
#include "lm_local/cell.hpp"

namespace lm_desktop::agent {

namespace asio = boost::asio;

namespace {

using Listed = support::Result<std::vector<shell::Cookie>, shell::Error>;

// The shell's cookie listing, awaited.
asio::awaitable<Listed> list_cookies(std::shared_ptr<shell::Shell> app, std::string url) {
  auto list = [&](shell::CookiesDone done) { app->cookies(main_window, std::move(url), std::move(done)); };
  co_return co_await support::from_callback<Listed>(std::move(list));
}

}  // namespace

asio::awaitable<std::optional<std::string>> session_token(std::shared_ptr<Desktop> desktop) {
  auto app = desktop->app;
  // No main window, no organization, a failed listing or no matching cookie each give an empty
  // optional, never an error.
  if (!app || !app->has_window(main_window)) co_return std::nullopt;
  const auto origin = desktop->origin();
  if (!origin) co_return std::nullopt;
  const std::string name(lm_local::cell::session_cookie(*origin));
  auto listed = co_await list_cookies(app, origin->href());
  if (!listed) co_return std::nullopt;
  // The first cookie whose name matches wins; later ones with the same name are not looked at.
  for (const auto& cookie : *listed) {
    if (cookie.name == name) co_return cookie.value;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> WindowSignIn::token() {
  auto app = app_.lock();
  if (!app) co_return std::nullopt;
  // Start-up registers the state before any harness learns the API's address; should it still be
  // missing, nobody can be signed in yet.
  auto desktop = app->state<Desktop>();
  if (!desktop) co_return std::nullopt;
  co_return co_await session_token(std::move(desktop));
}

}  // namespace lm_desktop::agent
