#pragma once
// The parts of the app state whose owners come later: the sign-in, the agent and the local
// services. Each type here holds only what start-up sets; its module replaces it with the whole.
#include <cstdint>
#include <optional>
#include <variant>
#include <string>

#include "support/url.hpp"

namespace lm_local {
class Local;    // the local services object
class Sidecar;  // the running agent harness
}  // namespace lm_local

namespace lm_desktop {

namespace kept {
class Store;  // the kept-session store, keyed by the organization origin
}

namespace sign_in {
// The one sign-in the app runs at a time; idle with the attempt number 0 at start.
struct Idle {};
struct Beginning {};
using State = std::variant<Idle, Beginning>;
struct SignIns {
  State current = Idle{};
  std::uint64_t attempt = 0;  // the latest attempt number issued
};
}  // namespace sign_in

namespace agent {
// The agent's web page as the harness announced it.
struct Web {
  support::Url address;
  bool handed = false;
  // The announced address reduced to its root page.
  support::Url page() const;
};
}  // namespace agent

// What the local API reported when it started: its URL and the sidecar token.
struct LocalApi {
  std::string url;
  std::string token;
};

}  // namespace lm_desktop

// ---------------------------------------------------------------------------------------------
// Steps of start-up and calls of the handlers whose bodies come with the sign-in, the local
// services, the browser-extension bridge, the kept session and the updates. Until then each one
// does nothing (or answers what an app without that feature would).
#include <memory>

#include "shell/shell.hpp"
#include "support/runtime.hpp"
#include "lm_desktop/update.hpp"  // the update gate, task and install at exit

namespace support::http {
class Client;
}

namespace lm_desktop {

struct Desktop;

namespace chrome {
// The extension link: the accepted list (empty), the link socket and the host manifests.
void link(const std::shared_ptr<lm_local::Local>& local);
}  // namespace chrome

namespace sign_in {
// The loopback server task on the bound listener (given as its native handle and port).
void listen(std::shared_ptr<shell::Shell> app, int listener, std::uint16_t port);
// A sign-in attempt for the organization's login URL.
support::asio::awaitable<void> start(std::shared_ptr<shell::Shell> app, support::Url login);
}  // namespace sign_in

namespace kept {
// The keychain store of the kept session.
std::shared_ptr<Store> system();
// Restores the kept session of the origin into the main window.
support::asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, support::Url origin);
}  // namespace kept

namespace agent {
// Brings the agent window forward or creates it; false when the agent is not running.
support::asio::awaitable<bool> open_window(std::shared_ptr<shell::Shell> app);
// Starts the agent start task.
void start(std::shared_ptr<shell::Shell> app);
// Whether a harness is stored; waits for the harness slot.
support::asio::awaitable<bool> running(std::shared_ptr<Desktop> desktop);
}  // namespace agent


}  // namespace lm_desktop
