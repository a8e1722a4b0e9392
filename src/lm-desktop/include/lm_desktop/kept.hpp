#pragma once
// The kept session: the organization's session token kept in the Secret Service between runs,
// and its restore into the main window, where it lives only as a cookie held in memory. The
// keychain is the token's only durable home; the web view never gets it with an expiry.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace support::http {
class Client;
}

namespace lm_desktop {

struct Desktop;

namespace kept {

inline constexpr std::string_view target = "lm_desktop::kept";

// The kept-session store, keyed by the organization origin. Every call blocks the calling thread
// (callers run them on the blocking pool) and never reports failure: failures are logged inside
// and read as "nothing" (`get`) or are simply over (`set`, `remove`).
class Store {
 public:
  virtual ~Store() = default;
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The implementation's name, for diagnostics.
  virtual std::string name() const = 0;
  // The kept token, or nothing.
  virtual std::optional<std::string> get(const support::Url& origin) = 0;
  // Keeps the token, replacing one kept before.
  virtual void set(const support::Url& origin, std::string_view token) = 0;
  // Forgets the token ("delete", which C++ keeps for itself).
  virtual void remove(const support::Url& origin) = 0;
};

// Whether a kept secret can be a session token: 1 to 4,096 cookie octets (RFC 6265: visible ASCII
// but the double quote, comma, semicolon and backslash), the most a session cookie carries.
bool usable(std::string_view token);

// How long one keychain operation may take before it is given up: a locked keychain is never
// asked to unlock, and one that does not answer does not hold a sign-in or the window.
inline constexpr std::chrono::milliseconds keychain_limit{5'000};

// The Store on the Secret Service: one item per origin, schema "com.larkmoor.desktop",
// attributes `service` ("com.larkmoor.desktop") and `account` (the origin's URL text). A locked
// collection, which hides its items, is a failure to read, not an absent item, and nothing is
// kept in it. Stateless; usable from any thread.
class System final : public Store {
 public:
  // The keychain's item for an account: the Secret Service connection and the account text.
  class Entry {
   public:
    Entry(std::shared_ptr<void> service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}
    void* service() const { return service_.get(); }  // a SecretService
    const std::string& account() const { return account_; }

   private:
    std::shared_ptr<void> service_;
    std::string account_;
  };

  // The entry for the account, or nothing when the Secret Service cannot be reached (logged).
  static std::optional<Entry> entry(std::string account);
  // The same, giving up when `cancellable` (a GCancellable) is cancelled.
  static std::optional<Entry> entry(std::string account, void* cancellable);

  std::string name() const override { return "System"; }
  std::optional<std::string> get(const support::Url& origin) override;
  void set(const support::Url& origin, std::string_view token) override;
  void remove(const support::Url& origin) override;
};

// The app's Store.
std::shared_ptr<Store> system();

// The session cookie the main window gets, named by lm_local::cell::session_cookie: host-only on the origin's host, path "/", HttpOnly,
// SameSite Lax, Secure for https, and no expiry, so it ends with the web view's session.
shell::Cookie in_memory(const support::Url& origin, std::string_view token);

// The time limit of each request the restore makes of the organization.
inline constexpr std::chrono::milliseconds request_limit{10'000};

// Keeps a fresh token after a sign-in: Store::set on the blocking pool, awaited.
support::asio::awaitable<void> keep(std::shared_ptr<Store> store, support::Url origin, std::string token);

// Ends one session at the organization (POST "/auth/logout" with the token as bearer); logs its
// own failure.
support::asio::awaitable<void> revoke(support::http::Client& client, support::Url origin, std::string token,
                                      std::chrono::milliseconds limit = request_limit);

// Restores the kept session of the origin into the main window: first ends at the organization
// and removes the first session cookie the web view kept on disk, then checks the kept token with
// the organization and gives it to the window as a cookie held in memory. `limit` bounds each
// request to the organization.
support::asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, support::Url origin,
                                       std::chrono::milliseconds limit = request_limit);

}  // namespace kept
}  // namespace lm_desktop
