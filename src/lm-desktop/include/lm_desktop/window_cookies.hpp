#pragma once
// The main window's cookie calls, awaited: the shell answers them through a callback on its own
// thread; these resume the waiting coroutine on its own executor with that answer.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/shell.hpp"
#include "support/runtime.hpp"

namespace lm_desktop::window_cookies {

namespace detail {
// Calls start with a callback taking T and waits for its first call.
template <typename T, typename Start>
boost::asio::awaitable<T> wait_for(Start start) {
  namespace asio = boost::asio;
  auto out = std::make_shared<std::optional<T>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto work = std::make_shared<asio::executor_work_guard<asio::associated_executor_t<Handler>>>(
            asio::get_associated_executor(handler));
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([out, held, work](T value) {
          if (!*held) return;  // answered twice: the first answer counts
          *out = std::move(value);
          auto h = std::move(**held);
          held->reset();
          support::detail::resume(std::move(h));
          work->reset();
        });
      },
      asio::use_awaitable);
  co_return std::move(**out);
}
}  // namespace detail

using Jar = support::Result<std::vector<shell::Cookie>, shell::Error>;
using Set = support::Status<shell::Error>;

// The cookies the window's web view would send to the URL.
inline boost::asio::awaitable<Jar> read(std::shared_ptr<shell::Shell> app, std::string_view label, std::string url) {
  co_return co_await detail::wait_for<Jar>(
      [&](auto done) { app->cookies(label, std::move(url), [done](Jar jar) mutable { done(std::move(jar)); }); });
}

// Sets a cookie held in memory only.
inline boost::asio::awaitable<Set> set(std::shared_ptr<shell::Shell> app, std::string_view label, shell::Cookie cookie) {
  co_return co_await detail::wait_for<Set>(
      [&](auto done) { app->set_cookie(label, std::move(cookie), [done](Set s) mutable { done(std::move(s)); }); });
}

}  // namespace lm_desktop::window_cookies
