/*
 * Turns SIGTERM into an orderly quit, and a second SIGTERM into an immediate end. stops_when_asked
 * registers the signal on the runtime's executor and hands the set to a coroutine that waits
 * twice. The first signal asks the shell to exit with status 0. A second one, arriving while that
 * quit is still under way, ends the process through end_process.
 */
#include "lm_desktop/stop.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include "lm_local/sidecar.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace lm_desktop {

namespace asio = support::asio;

namespace {

asio::awaitable<void> watch(std::shared_ptr<shell::Shell> app, std::unique_ptr<asio::signal_set> signals) {
  auto [first, n1] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (first) co_return;  // the runtime is going away
  support::log::info("lm_desktop", "asked to stop");
  app->exit(0);
  auto [second, n2] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (second) co_return;
  support::log::warn("lm_desktop", "asked to stop again while quitting: stopping now");
  end_process(stopped_again_status);
}

}  // namespace

// std::_Exit runs no destructors and no atexit handlers, so the sidecars are ended and every C
// stream is flushed by hand before it.
void end_process(int status) {
  lm_local::sidecar::end_all();
  std::fflush(nullptr);
  std::_Exit(status);
}

void stops_when_asked(const std::shared_ptr<shell::Shell>& app) {
  auto runtime = app->state<support::Runtime>();
  if (!runtime) return;
  // Registered before the task starts, so that a SIGTERM right after start-up is already heard.
  auto signals = std::make_unique<asio::signal_set>(runtime->executor());
  boost::system::error_code ec;
  // The error_code overload reports a failure instead of throwing; then no watch starts and the
  // app only quits by other means.
  signals->add(SIGTERM, ec);
  if (ec) {
    support::log::warn("lm_desktop", "the app cannot hear SIGTERM", {{"err", ec.message()}});
    return;
  }
  support::spawn(runtime->executor(), watch(app, std::move(signals)), "lm_desktop", "stop");
}

}  // namespace lm_desktop
