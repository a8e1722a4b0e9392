#pragma once
// The app-wide state: created once at start-up, registered with the shell as managed state and
// shared by every command, handler and task. Each mutable part has its own lock, held only to
// copy or replace a value, never across a wait.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "lm_desktop/agent.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "shell/shell.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace support::http {
class Client;
}

namespace lm_desktop {

// A value behind its own ordinary mutex.
template <typename T>
class Locked {
 public:
  explicit Locked(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs fn on the value under the lock; fn must not wait.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  template <typename F>
  auto with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The harness slot: at most one Sidecar, behind the one lock that may be held across a wait.
struct SidecarSlot {
  support::AsyncMutex lock;
  std::shared_ptr<lm_local::Sidecar> sidecar;  // only while `lock` is held
};

struct Desktop {
  std::shared_ptr<shell::Shell> app;
  std::shared_ptr<support::http::Client> client;
  // The organization origin; `origin()` reads it (a field and an operation cannot share a name).
  Locked<std::optional<support::Url>> origin_slot;
  Locked<sign_in::SignIns> sign_ins;
  std::filesystem::path settings_file;
  std::shared_ptr<lm_local::Local> local;
  LocalApi local_api;
  SidecarSlot sidecar;
  Locked<std::optional<agent::Web>> web;
  std::shared_ptr<kept::Store> store;
  std::atomic<std::uint64_t> agent_runs{0};
  std::atomic<std::uint64_t> navigations{0};
  std::uint16_t loopback = 0;

  // Shows the URL in the main window. Raises `navigations` first, on every call.
  void show(const support::Url& url);
  // Un-minimises the main window and gives it the focus; failures are dropped.
  void focus();
  // A copy of the organization origin.
  std::optional<support::Url> origin() const { return origin_slot.get(); }
  // The root page of the agent's web address, once the agent has announced it.
  std::optional<support::Url> web_page() const;
};

// The label of the main window.
inline constexpr std::string_view main_window = "main";

// The app's own page for a view: index.html at the local application origin with ?view=...
support::Url local(std::string_view view);
// The same with the attempt number: ?view=...&attempt=n.
support::Url local_for(std::string_view view, std::uint64_t attempt);

// Shows the organization's "/sign-in" page, or the connect view without an organization.
void to_sign_in_page(Desktop& desktop);

}  // namespace lm_desktop
