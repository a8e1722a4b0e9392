/*
 * Runs the app side of a browser sign-in. sign_ins holds the current state, Idle, Beginning or
 * Pending, and an attempt counter; start and retry claim a new number, and run checks whether the
 * window is already signed in, asks the cell to begin and, if its attempt is still current, stores
 * Pending and opens the system browser. Each later step compares attempt numbers first, so a
 * cancelled or replaced attempt leaves a newer one alone. The loopback finishes what is Pending.
 */
#include "lm_desktop/sign_in.hpp"

#include <algorithm>
#include <utility>

#include "lm_desktop/browser.hpp"
#include "lm_desktop/desktop.hpp"
#include "lm_desktop/window_cookies.hpp"
#include "lm_local/cell.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace lm_desktop {

namespace asio = boost::asio;
namespace http = support::http;
using asio::awaitable;

namespace sign_in {

namespace {

constexpr const char* target = "lm_desktop::sign_in";

// Bytes 0x20 to 0x7E or a horizontal tab.
bool visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

// A start after now, as when the clock goes back, counts as fresh; otherwise it is fresh for less
// than limit: with a 10 minute limit, started 9 minutes ago is fresh, 10 minutes ago is not.
bool fresh(const Pending& pending, Clock::time_point now, Clock::duration limit) {
  if (pending.started > now) return true;
  return now - pending.started < limit;
}

support::Result<support::Url, Failed> origin_of(const support::Url& url) {
  auto parsed = support::Url::parse(url.origin().serialize() + "/");
  if (!parsed) return support::Err{Failed{std::string(support::text(parsed.error()))}};
  return *parsed;
}

Failed failed(const http::Error& error) { return Failed{error.text}; }

// Only a 3xx status with a Location of printable ASCII counts; a 200 or 401 fails with the status
// line.
support::Result<std::string, Failed> redirect(const http::Response& answer) {
  if (answer.status < 300 || answer.status > 399) {
    return support::Err{Failed{"the cell answered " + answer.status_line()}};
  }
  auto location = answer.header("Location");
  if (!location || !visible(*location)) {
    return support::Err{Failed{"the cell answered without saying where to go"}};
  }
  return std::string(*location);
}

// Takes the first Set-Cookie that is printable, parses, has this name and a non-empty value; the
// rest are skipped.
std::optional<support::cookies::Cookie> cookie(const http::Response& answer, std::string_view name) {
  for (auto value : answer.all("Set-Cookie")) {
    if (!visible(value)) continue;
    auto parsed = support::cookies::parse_set_cookie(value);
    if (!parsed || parsed->name != name || parsed->value.empty()) continue;
    return parsed;
  }
  return std::nullopt;
}

// In order: the login's origin, the cell's answer, its redirect, which must be an http or https
// address, and the sign-in cookie; Begun records them with the start time.
awaitable<support::Result<Begun, Failed>> begin(http::Client& client, support::Url login, std::uint16_t port) {
  auto origin = origin_of(login);
  if (!origin) co_return support::Err{origin.error()};
  auto answer = co_await lm_local::cell::begin_sign_in(client, login, port);
  if (!answer) co_return support::Err{failed(answer.error())};
  auto location = redirect(*answer);
  if (!location) co_return support::Err{location.error()};
  auto where = support::Url::parse(*location);
  if (!where) co_return support::Err{Failed{std::string(support::text(where.error()))}};
  if (where->scheme() != "http" && where->scheme() != "https") {
    co_return support::Err{Failed{"the cell sent the sign-in somewhere other than a web page"}};
  }
  auto sign_in = cookie(*answer, lm_local::cell::sign_in_cookie(*origin));
  if (!sign_in) co_return support::Err{Failed{"the cell did not start a sign-in"}};
  co_return Begun{*std::move(where), *std::move(origin), std::move(login), sign_in->value, Clock::now()};
}

awaitable<bool> signed_in(std::shared_ptr<Desktop> desktop, support::Url login) {
  const auto app = desktop->app;
  if (!app || !app->has_window(main_window) || !desktop->client) co_return false;
  auto origin = origin_of(login);
  if (!origin) co_return false;
  // Any failure on the way gives false, which lets the sign-in go ahead.
  window_cookies::Jar jar = support::Err(shell::Error());
  try {
    std::string address = origin->href();
    jar = co_await window_cookies::read(app, main_window, std::move(address));
  } catch (...) {
    co_return false;
  }
  if (!jar) co_return false;
  const auto name = lm_local::cell::session_cookie(*origin);
  auto session = std::find_if(jar->begin(), jar->end(), [&](const shell::Cookie& c) { return c.name == name; });
  if (session == jar->end()) co_return false;
  // The window's session cookie counts only once the cell answers 2xx for it.
  auto answer = co_await lm_local::cell::me_by_cookie(*desktop->client, *origin, session->value);
  co_return answer && answer->status >= 200 && answer->status <= 299;
}

awaitable<void> run(std::shared_ptr<Desktop> desktop, std::uint64_t n, support::Url login, bool navigate) {
  // An already signed-in window ends this attempt: its Beginning goes back to Idle only if still
  // current, and with navigate the window shows the organization.
  if (co_await signed_in(desktop, login)) {
    support::log::info(target, "the window is signed in; a request for a sign-in is ignored");
    desktop->sign_ins.with([&](SignIns& s) {
      if (auto* b = std::get_if<Beginning>(&s.current); b && b->attempt == n) s.current = Idle{};
    });
    if (navigate) {
      if (auto origin = origin_of(login)) desktop->show(*origin);
    }
    co_return;
  }

  support::Result<Begun, Failed> begun = support::Err{Failed{"the HTTP client is missing"}};
  if (desktop->client) begun = co_await begin(*desktop->client, login, desktop->loopback);

  enum class Outcome { Pending, Failed, Replaced };
  // Only the attempt still current may store its result; if start, retry or cancel moved on while
  // begin ran, the result is dropped.
  const auto outcome = desktop->sign_ins.with([&](SignIns& s) {
    auto* b = std::get_if<Beginning>(&s.current);
    if (!b || b->attempt != n) return Outcome::Replaced;
    if (!begun) {
      s.current = Idle{};
      return Outcome::Failed;
    }
    s.current = Pending{begun->origin, begun->login, begun->cookie, begun->started, n};
    return Outcome::Pending;
  });

  switch (outcome) {
    case Outcome::Pending: {
      // The signing-in page shows before the browser opens; browser::open runs on a blocking
      // thread, and the lambda's reference to location holds because this coroutine waits for it.
      desktop->show(local_for("signing-in", n));
      const std::string location = begun->location.href();
      auto opened = co_await support::on_blocking([&] { return browser::open(location); });
      if (!opened) {
        support::log::error(target, "the system browser did not open", {{"err", opened.error()}});
        desktop->show(local_for("failed", n));
      }
      break;
    }
    case Outcome::Failed:
      support::log::error(target, "the sign-in did not start", {{"err", begun.error().text}});
      desktop->show(local_for("failed", n));
      break;
    case Outcome::Replaced:
      support::log::info(target, "an attempt replaced while it began is dropped", {{"id", n}});
      break;
  }
}

awaitable<void> start(std::shared_ptr<shell::Shell> app, support::Url login) {
  auto desktop = app ? app->state<Desktop>() : nullptr;
  if (!desktop) co_return;
  // Refuses while an attempt is Beginning or a fresh one is Pending, so a stale Pending may be
  // replaced; otherwise the counter goes up by one and names the new attempt.
  const auto n = desktop->sign_ins.with([&](SignIns& s) -> std::optional<std::uint64_t> {
    if (std::holds_alternative<Beginning>(s.current)) return std::nullopt;
    if (auto* p = std::get_if<Pending>(&s.current); p && fresh(*p, Clock::now())) return std::nullopt;
    s.attempt += 1;
    s.current = Beginning{login, s.attempt};
    return s.attempt;
  });
  if (!n) {
    support::log::info(target, "a sign-in is under way; another request for one is ignored");
    co_return;
  }
  co_await run(desktop, *n, std::move(login), false);
}

awaitable<void> retry(std::shared_ptr<Desktop> desktop, std::uint64_t attempt) {
  struct Step {
    enum Kind { Replaced, SignInPage, Again } kind = Replaced;
    std::optional<support::Url> login;
    std::uint64_t n = 0;
  };
  // Only the latest attempt number may retry; its state is cleared to Idle, and if it carried a
  // login a new attempt begins with it and navigates, else the sign-in page is shown.
  auto step = desktop->sign_ins.with([&](SignIns& s) {
    Step out;
    if (attempt != s.attempt) return out;
    State was = std::exchange(s.current, Idle{});
    if (auto* b = std::get_if<Beginning>(&was)) out.login = std::move(b->login);
    if (auto* p = std::get_if<Pending>(&was)) out.login = std::move(p->login);
    if (!out.login) {
      out.kind = Step::SignInPage;
      return out;
    }
    s.attempt += 1;
    s.current = Beginning{*out.login, s.attempt};
    out.kind = Step::Again;
    out.n = s.attempt;
    return out;
  });
  switch (step.kind) {
    case Step::Replaced:
      support::log::info(target, "a retry of an attempt already replaced is ignored", {{"attempt", attempt}});
      break;
    case Step::SignInPage:
      to_sign_in_page(*desktop);
      break;
    case Step::Again:
      co_await run(desktop, step.n, *std::move(step.login), true);
      break;
  }
}

}  // namespace sign_in

// Only the latest attempt may cancel, which returns the state to Idle and shows the sign-in page;
// an older cancel is logged and ignored.
void cancel_sign_in(Desktop& desktop, std::uint64_t attempt) {
  const bool latest = desktop.sign_ins.with([&](sign_in::SignIns& s) {
    if (attempt != s.attempt) return false;
    s.current = sign_in::Idle{};
    return true;
  });
  if (latest) {
    to_sign_in_page(desktop);
  } else {
    support::log::info("lm_desktop", "a cancel of an attempt already replaced is ignored", {{"attempt", attempt}});
  }
}

}  // namespace lm_desktop
