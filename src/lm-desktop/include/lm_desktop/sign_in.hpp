#pragma once
// The sign-in through the system browser. The organization's page sends the main window to its
// "/auth/login"; the app asks the organization to begin an attempt, opens the page it names in
// the system browser and waits for the browser to come back to the sign-in loopback, a small
// HTTP server on 127.0.0.1 that completes (or refuses) the attempt and hands the session to the
// main window.
//
// One attempt runs at a time. Every decision about an attempt is made under the SignIns lock by
// comparing attempt numbers, so a late result never overwrites a newer state; the lock is never
// held across a wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "support/cookies.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_desktop {

struct Desktop;

namespace sign_in {

using Clock = std::chrono::steady_clock;

// How long a pending attempt waits for the browser.
inline constexpr Clock::duration freshness = std::chrono::seconds(600);

// An attempt waiting for the browser. Copied whole by the loopback handlers.
struct Pending {
  support::Url origin;  // scheme, host and port of the login URL, path "/"
  support::Url login;   // as the main window was sent to it
  std::string cookie;   // the sign-in cookie's value
  Clock::time_point started;
  std::uint64_t attempt = 0;
};

struct Idle {};
// The signed-in check or the begin request of this attempt is running.
struct Beginning {
  support::Url login;
  std::uint64_t attempt = 0;
};
using State = std::variant<Idle, Beginning, Pending>;

// The one sign-in the app runs at a time; idle with the attempt number 0 at start.
struct SignIns {
  State current = Idle{};
  std::uint64_t attempt = 0;  // the latest attempt number issued; never reused
};

// Less than `limit` since it started; a start that lies after `now` counts as fresh.
bool fresh(const Pending& pending, Clock::time_point now, Clock::duration limit = freshness);

// Why a sign-in step failed; shows as its text.
struct Failed {
  std::string text;
};

// What a successful begin request gives.
struct Begun {
  support::Url location;  // where the person signs in; http or https
  support::Url origin;
  support::Url login;
  std::string cookie;
  Clock::time_point started;  // when the answer had been read
};

// The organization origin of a URL as a URL with path "/".
support::Result<support::Url, Failed> origin_of(const support::Url& url);

// A sign-in attempt for the organization's login URL; started by the main window's navigation.
boost::asio::awaitable<void> start(std::shared_ptr<shell::Shell> app, support::Url login);
// Runs attempt n: the signed-in check, the begin request, then the browser. `navigate` sends the
// main window to the organization when it turns out to be signed in already.
boost::asio::awaitable<void> run(std::shared_ptr<Desktop> desktop, std::uint64_t n, support::Url login,
                                 bool navigate);
// Whether the main window holds a session that the organization accepts; false on any failure.
boost::asio::awaitable<bool> signed_in(std::shared_ptr<Desktop> desktop, support::Url login);
// Asks the organization to begin a sign-in that returns to the loopback at `port`.
boost::asio::awaitable<support::Result<Begun, Failed>> begin(support::http::Client& client, support::Url login,
                                                             std::uint16_t port);
// The Location of a 3xx answer, unchanged.
support::Result<std::string, Failed> redirect(const support::http::Response& answer);
// The first usable Set-Cookie of that name: visible ASCII, a cookie, a non-empty value.
std::optional<support::cookies::Cookie> cookie(const support::http::Response& answer, std::string_view name);
// A request that failed before an answer arrived.
Failed failed(const support::http::Error& error);
// The command retry_sign_in: replaces the latest attempt by a new one with the same login URL.
boost::asio::awaitable<void> retry(std::shared_ptr<Desktop> desktop, std::uint64_t attempt);

// ---------------------------------------------------------------------------------------------
// The loopback receiver

// What both routes are given. The shell is held weakly: the server task lives on the runtime
// that the shell holds.
struct Loopback {
  std::weak_ptr<shell::Shell> app;
  std::uint16_t port = 0;
};

// The pages the browser tab gets.
enum class PageKind { SignedIn, NotComplete, NoneWaiting };

// A verified refusal: the pending attempt it refused and the reason code.
struct Refused {
  Pending pending;
  std::string code;
  // The organization's "/sign-in" page with the reason: refused=<code>.
  support::Url page() const;
};

// What a completion gives: the address to show next and the session token.
struct Finished {
  support::Url next;
  std::string token;
};

// Serves the two routes on the bound, listening, non-blocking socket until the process ends.
// Takes over the descriptor; returns at once.
void listen(int listener, Loopback state);
// The routes, for the server.
std::shared_ptr<const support::server::Router> router(Loopback state);

// GET "/auth/complete" and GET "/auth/refused".
boost::asio::awaitable<support::server::Response> complete(Loopback state, const support::server::Fields& headers,
                                                           std::optional<std::string_view> query);
boost::asio::awaitable<support::server::Response> refused(Loopback state, const support::server::Fields& headers,
                                                          std::optional<std::string_view> query);
// Forwards the browser's query to the organization's "/auth/complete" with the sign-in cookie.
boost::asio::awaitable<support::Result<Finished, Failed>> finish(support::http::Client& client, Pending pending,
                                                                 std::string query);
// The Host header is exactly "127.0.0.1:<port>".
bool addressed_to_the_loopback(const support::server::Fields& headers, std::uint16_t port);
// German when Accept-Language begins (after white space) with "de".
bool german(const support::server::Fields& headers);
// A short HTML page for the browser tab.
support::server::Response page(unsigned status, bool german, PageKind kind);

}  // namespace sign_in

// The command cancel_sign_in: ends the latest attempt and shows the sign-in page.
void cancel_sign_in(Desktop& desktop, std::uint64_t attempt);

}  // namespace lm_desktop
