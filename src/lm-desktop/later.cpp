#include "lm_desktop/later.hpp"

#include "lm_desktop/desktop.hpp"

#include <unistd.h>

namespace lm_desktop {

std::shared_ptr<lm_local::Local> services::create(std::shared_ptr<support::http::Client>, std::shared_ptr<shell::Shell>,
                                               const std::filesystem::path&, const std::optional<support::Url>&) {
  return nullptr;
}

support::Result<LocalApi, std::string> services::listen(const std::shared_ptr<lm_local::Local>&) { return LocalApi{}; }

void services::connect(const std::shared_ptr<lm_local::Local>&, const support::Url&) {}

void chrome::link(const std::shared_ptr<lm_local::Local>&) {}

void sign_in::listen(std::shared_ptr<shell::Shell>, int listener, std::uint16_t) { ::close(listener); }

support::asio::awaitable<void> sign_in::start(std::shared_ptr<shell::Shell>, support::Url) { co_return; }

std::shared_ptr<kept::Store> kept::system() { return nullptr; }

support::asio::awaitable<void> kept::restore(std::shared_ptr<Desktop>, support::Url) { co_return; }

support::asio::awaitable<bool> agent::open_window(std::shared_ptr<shell::Shell>) { co_return false; }

void agent::start(std::shared_ptr<shell::Shell>) {}

support::asio::awaitable<bool> agent::running(std::shared_ptr<Desktop> desktop) {
  auto guard = co_await desktop->sidecar.lock.lock();
  co_return desktop->sidecar.sidecar != nullptr;
}

bool update::gate(const shell::Json*) { return false; }

void update::start(std::shared_ptr<shell::Shell>) {}

void update::on_exit(const std::shared_ptr<shell::Shell>&) {}

}  // namespace lm_desktop
