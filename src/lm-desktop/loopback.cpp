// The sign-in loopback: where the system browser comes back after the person signed in (or the
// organization refused), on 127.0.0.1 at the port the begin request named.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include "lm_desktop/desktop.hpp"
#include "lm_desktop/kept.hpp"
#include "lm_desktop/navigation.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/window_cookies.hpp"
#include "lm_local/cell.hpp"
#include "lm_types/refusal.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace lm_desktop::sign_in {

namespace asio = boost::asio;
namespace server = support::server;
using asio::awaitable;

namespace {

constexpr const char* target = "lm_desktop::sign_in";

// Accepts only printable ASCII and the horizontal tab, and is true for empty text, so header
// values with control or non-ASCII bytes fail before any comparison.
bool visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

std::optional<std::string_view> first(const server::Fields& headers, boost::beast::http::field name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

struct Texts {
  std::string_view title;
  std::string_view text;
};

// Chooses heading and paragraph by page kind, German when de is set; the empty result after the
// switch is reached only by a kind outside the three handled.
Texts texts(bool de, PageKind kind) {
  switch (kind) {
    case PageKind::SignedIn:
      return de ? Texts{"Sie sind angemeldet",
                        "Larkmoor geht in seinem Fenster weiter. Sie können diesen Tab schließen."}
                : Texts{"You are signed in", "Larkmoor continues in its window. You can close this tab."};
    case PageKind::NotComplete:
      return de ? Texts{"Die Anmeldung ist nicht abgeschlossen",
                        "Wählen Sie in Larkmoor „Abbrechen“ und melden Sie sich erneut an."}
                : Texts{"The sign-in did not complete", "In Larkmoor, choose Cancel and sign in again."};
    case PageKind::NoneWaiting:
      return de ? Texts{"Keine Anmeldung offen", "Starten Sie die Anmeldung in Larkmoor."}
                : Texts{"No sign-in is waiting", "Start the sign-in in Larkmoor."};
  }
  return {};
}

// The app state, once start-up has registered it. A request that passes the Host test before
// then finds none and is told that no sign-in waits.
std::shared_ptr<Desktop> desktop_of(const Loopback& state) {
  // Once the app is gone the weak pointer yields nothing, and that counts as having no app state.
  auto app = state.app.lock();
  return app ? app->state<Desktop>() : nullptr;
}

// Gives the session to the main window as a cookie held in memory and checks that it kept it.
awaitable<support::Status<Failed>> hand_over(const std::shared_ptr<Desktop>& desktop, const support::Url& origin,
                                             const std::string& token) {
  // Fails before writing any cookie when the app or its main window is gone.
  const auto app = desktop->app;
  if (!app || !app->has_window(main_window)) co_return support::Err{Failed{"the window is gone"}};
  shell::Cookie session = kept::in_memory(origin, token);
  auto set = co_await window_cookies::set(app, main_window, std::move(session));
  if (!set) co_return support::Err{Failed{set.error()}};
  // Reads the jar back for the same origin and requires a cookie with the session name and exactly
  // this token, so a set call that reported success but left no such cookie still fails here.
  std::string address = origin.href();
  auto jar = co_await window_cookies::read(app, main_window, std::move(address));
  if (!jar) co_return support::Err{Failed{jar.error()}};
  const auto name = lm_local::cell::session_cookie(origin);
  const bool kept_it = std::any_of(jar->begin(), jar->end(),
                                   [&](const shell::Cookie& c) { return c.name == name && c.value == token; });
  if (!kept_it) co_return support::Err{Failed{"the web view did not keep the session"}};
  co_return support::Ok{};
}

// Adopts the already bound native socket into an IPv4 acceptor on this coroutine's executor, then
// serves until the server stops.
awaitable<void> serve_on(int listener, std::shared_ptr<const server::Router> routes) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(asio::ip::tcp::v4(), listener, ec);
  // When adoption fails no acceptor owns the descriptor, so it is closed here before logging.
  if (ec) {
    ::close(listener);
    support::log::error(target, "the sign-in loopback did not start", {{"err", ec.message()}});
    co_return;
  }
  server::Options options;
  options.log_target = target;
  auto ended = co_await server::serve(std::move(acceptor), std::move(routes), options);
  if (ended) support::log::error(target, "the sign-in loopback stopped", {{"err", ended.message()}});
}

}  // namespace

bool addressed_to_the_loopback(const server::Fields& headers, std::uint16_t port) {
  auto host = first(headers, boost::beast::http::field::host);
  return host && visible(*host) && *host == "127.0.0.1:" + std::to_string(port);
}

// Looks only at the start of Accept-Language after leading spaces and tabs: de-AT,en gives German,
// en,de gives English, and a missing or non-printable header gives English.
bool german(const server::Fields& headers) {
  auto value = first(headers, boost::beast::http::field::accept_language);
  if (!value || !visible(*value)) return false;
  auto text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text.starts_with("de");
}

// Title and text are inserted as they are and come only from the fixed strings in texts; no-store
// keeps the browser from showing a cached result page on a later visit.
server::Response page(unsigned status, bool de, PageKind kind) {
  const auto [title, text] = texts(de, kind);
  std::string body = "<!doctype html><html lang=\"";
  body += de ? "de" : "en";
  body +=
      "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>Larkmoor</title>"
      "<body style=\"font:16px system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;"
      "color:#1e2a3a\"><main style=\"max-width:28rem;padding:1rem\"><h1 style=\"font-size:1.4rem\">";
  body += title;
  body += "</h1><p>";
  body += text;
  body += "</p></main></body></html>";
  return server::Response{
      status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

support::Url Refused::page() const {
  auto address = pending.origin.join("/sign-in");
  support::Url out = address ? *address : pending.origin;
  out.set_query(std::nullopt);
  out.append_query_pair("refused", code);
  return out;
}

// Passes the browser's query and the pending sign-in cookie to the cell, which must answer with a
// redirect and set a non-empty session cookie named for this origin.
awaitable<support::Result<Finished, Failed>> finish(support::http::Client& client, Pending pending,
                                                    std::string query) {
  auto answer = co_await lm_local::cell::complete_sign_in(client, pending.origin, query, pending.cookie);
  if (!answer) co_return support::Err{failed(answer.error())};
  auto location = redirect(*answer);
  if (!location) co_return support::Err{location.error()};
  // Only a place at the organization itself; anything else shows its front page.
  support::Url next = pending.origin;
  if (auto resolved = pending.origin.join(*location); resolved && navigation::same_origin(*resolved, pending.origin)) {
    next = *std::move(resolved);
  }
  auto session = cookie(*answer, lm_local::cell::session_cookie(pending.origin));
  if (!session) co_return support::Err{Failed{"the cell did not start a session"}};
  co_return Finished{std::move(next), session->value};
}

awaitable<server::Response> complete(Loopback state, const server::Fields& headers,
                                     std::optional<std::string_view> query) {
  if (!addressed_to_the_loopback(headers, state.port)) co_return server::Response::empty(403);
  const bool de = german(headers);
  auto desktop = desktop_of(state);
  // Without app state or an HTTP client there is nothing to complete, so the person is told no
  // sign-in waits.
  if (!desktop || !desktop->client) co_return page(409, de, PageKind::NoneWaiting);

  // The pending attempt is copied out of sign_ins so the network calls below work on a fixed value
  // while the shared state may change; a stale pending counts as none.
  auto copy = desktop->sign_ins.with([](const SignIns& s) -> std::optional<Pending> {
    auto* p = std::get_if<Pending>(&s.current);
    if (!p || !fresh(*p, Clock::now())) return std::nullopt;
    return *p;
  });
  if (!copy) co_return page(409, de, PageKind::NoneWaiting);

  // Arguments are made outside the co_await expression: GCC 12 miscompiles temporaries there.
  std::string forwarded(query.value_or(std::string_view()));
  auto done = co_await finish(*desktop->client, *copy, std::move(forwarded));
  if (!done) {
    support::log::warn(target, "a sign-in handed to the app did not complete", {{"err", done.error().text}});
    co_return page(502, de, PageKind::NotComplete);
  }
  // The token is kept in the store before the window gets it, so it stays kept even when the
  // hand-over below fails.
  co_await kept::keep(desktop->store, copy->origin, done->token);
  // Starts as a failure and catches exceptions from the cookie calls, so any throw ends in the
  // not-complete page.
  support::Status<Failed> handed = support::Err{Failed{}};
  try {
    handed = co_await hand_over(desktop, copy->origin, done->token);
  } catch (const std::exception& e) {
    handed = support::Err{Failed{e.what()}};
  }
  if (!handed) {
    support::log::warn(target, "a sign-in handed to the app did not complete", {{"err", handed.error().text}});
    co_return page(502, de, PageKind::NotComplete);
  }
  // Returns to Idle only if this same attempt is still pending; an attempt started meanwhile is
  // left as it is.
  desktop->sign_ins.with([&](SignIns& s) {
    if (auto* p = std::get_if<Pending>(&s.current); p && p->attempt == copy->attempt) s.current = Idle{};
  });
  desktop->show(done->next);
  desktop->focus();
  co_return page(200, de, PageKind::SignedIn);
}

awaitable<server::Response> refused(Loopback state, const server::Fields& headers,
                                    std::optional<std::string_view> query) {
  if (!addressed_to_the_loopback(headers, state.port)) co_return server::Response::empty(403);
  const bool de = german(headers);
  auto desktop = desktop_of(state);
  if (!desktop) co_return page(409, de, PageKind::NoneWaiting);

  enum class Outcome { NoneWaiting, NotTheCells, Verified };
  std::optional<Refused> verified;
  // Checking for a fresh pending, reading the query, verifying the proof and clearing to Idle all
  // happen in one with call, so the Pending that was checked is the one that is cleared.
  const auto outcome = desktop->sign_ins.with([&](SignIns& s) {
    auto* p = std::get_if<Pending>(&s.current);
    if (!p || !fresh(*p, Clock::now())) return Outcome::NoneWaiting;
    std::optional<std::string> attempt, code, proof;
    // The first value of each name wins, so attempt=1&attempt=2 uses 1; other names are ignored.
    for (auto& [name, value] : support::form_pairs(query.value_or(""))) {
      if (name == "attempt" && !attempt) attempt = std::move(value);
      else if (name == "code" && !code) code = std::move(value);
      else if (name == "proof" && !proof) proof = std::move(value);
    }
    if (!attempt || !code || !proof) return Outcome::NotTheCells;
    // verify checks the three values against the pending sign-in cookie and, when they hold, gives
    // the accepted code.
    auto accepted = lm_types::refusal::verify(p->cookie, *attempt, *code, *proof);
    if (!accepted) return Outcome::NotTheCells;
    verified = Refused{*p, std::string(*accepted)};
    s.current = Idle{};
    return Outcome::Verified;
  });

  switch (outcome) {
    case Outcome::NoneWaiting:
      co_return page(409, de, PageKind::NoneWaiting);
    case Outcome::NotTheCells:
      support::log::warn(target, "a refusal that is not the cell's came to the sign-in loopback");
      co_return page(502, de, PageKind::NotComplete);
    case Outcome::Verified:
      break;
  }
  support::log::info(target, "the cell refused the sign-in", {{"code", verified->code}});
  // The browser tab goes to the refused page, while the window gets the same page plus
  // redirect_uri from the first returnTo of the login URL: login ...?returnTo=/x gives
  // .../sign-in?refused=c&redirect_uri=/x in the window.
  const support::Url tab = verified->page();
  support::Url window = tab;
  for (const auto& [name, value] : verified->pending.login.query_pairs()) {
    if (name == "returnTo") {
      window.append_query_pair("redirect_uri", value);
      break;
    }
  }
  desktop->show(window);
  desktop->focus();
  co_return server::Response::empty(303).with("Location", tab.href()).with("Cache-Control", "no-store");
}

std::shared_ptr<const server::Router> router(Loopback state) {
  auto routes = std::make_shared<server::Router>();
  routes->get("/auth/complete",
              [state](const server::Request& r) { return complete(state, r.headers, r.query); });
  routes->get("/auth/refused", [state](const server::Request& r) { return refused(state, r.headers, r.query); });
  return routes;
}

// Needs the support::Runtime registered on the app; without it the socket is closed and the
// failure logged. Otherwise serving is spawned on the runtime's executor and this returns without
// waiting.
void listen(int listener, Loopback state) {
  auto app = state.app.lock();
  auto runtime = app ? app->state<support::Runtime>() : nullptr;
  if (!runtime) {
    ::close(listener);
    support::log::error(target, "the sign-in loopback did not start", {{"err", "the runtime is not running"}});
    return;
  }
  support::spawn(runtime->executor(), serve_on(listener, router(std::move(state))), target, "sign-in loopback");
}

}  // namespace lm_desktop::sign_in
