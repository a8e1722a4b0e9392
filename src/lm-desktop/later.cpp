/*
 * Gives these entry points bodies that do no work: linking, the sign-in start and the restore
 * return at once, the listener socket is only closed, no system store is offered and the agent
 * window reports it did not open.
 */
#include "lm_desktop/later.hpp"

#include "lm_desktop/desktop.hpp"

#include <unistd.h>

namespace lm_desktop {

void chrome::link(const std::shared_ptr<lm_local::Local>&) {}

void sign_in::listen(std::shared_ptr<shell::Shell>, int listener, std::uint16_t) { ::close(listener); }

support::asio::awaitable<void> sign_in::start(std::shared_ptr<shell::Shell>, support::Url) { co_return; }

std::shared_ptr<kept::Store> kept::system() { return nullptr; }

support::asio::awaitable<void> kept::restore(std::shared_ptr<Desktop>, support::Url) { co_return; }

support::asio::awaitable<bool> agent::open_window(std::shared_ptr<shell::Shell>) { co_return false; }

void agent::start(std::shared_ptr<shell::Shell>) {}

support::asio::awaitable<bool> agent::running(std::shared_ptr<Desktop> desktop) {
  // Reads the sidecar pointer while the sidecar lock is held.
  auto guard = co_await desktop->sidecar.lock.lock();
  co_return desktop->sidecar.sidecar != nullptr;
}

}  // namespace lm_desktop
