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
#include <boost/asio/use_awaitable.hpp>

#include "shell/shell.hpp"
#include "support/runtime.hpp"

namespace lm_desktop::window_cookies {


using Jar = support::Result<std::vector<shell::Cookie>, shell::Error>;
using Set = support::Status<shell::Error>;

// The cookies the window's web view would send to the URL.
inline boost::asio::awaitable<Jar> read(std::shared_ptr<shell::Shell> app, std::string_view label, std::string url) {
  co_return co_await support::from_callback<Jar>(
      [&](auto done) { app->cookies(label, std::move(url), [done](Jar jar) mutable { done(std::move(jar)); }); });
}

// Sets a cookie held in memory only.
inline boost::asio::awaitable<Set> set(std::shared_ptr<shell::Shell> app, std::string_view label, shell::Cookie cookie) {
  co_return co_await support::from_callback<Set>(
      [&](auto done) { app->set_cookie(label, std::move(cookie), [done](Set s) mutable { done(std::move(s)); }); });
}

}  // namespace lm_desktop::window_cookies
