#include "lm_desktop/window_sign_in.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lm_desktop/desktop.hpp"
#include "lm_local/cell.hpp"

namespace lm_desktop::agent {

namespace asio = boost::asio;

namespace {

using Listed = support::Result<std::vector<shell::Cookie>, shell::Error>;

// The shell's cookie listing as a wait. The answer lands in shared storage, so a shell that
// answers after the waiting task was dropped writes nowhere harmful.
asio::awaitable<std::optional<Listed>> list_cookies(shell::Shell& app, std::string url) {
  auto slot = std::make_shared<std::optional<Listed>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto guard = std::make_shared<decltype(work)>(std::move(work));
        app.cookies(main_window, std::move(url), [slot, shared, guard](Listed listed) {
          *slot = std::move(listed);
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, guard]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable);
  co_return std::move(*slot);
}

}  // namespace

asio::awaitable<std::optional<std::string>> session_token(std::shared_ptr<Desktop> desktop) {
  auto app = desktop->app;
  if (!app || !app->has_window(main_window)) co_return std::nullopt;
  const auto origin = desktop->origin();
  if (!origin) co_return std::nullopt;
  const std::string name(lm_local::cell::session_cookie(*origin));
  auto listed = co_await list_cookies(*app, origin->href());
  if (!listed || !*listed) co_return std::nullopt;
  for (const auto& cookie : **listed) {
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
