/*
 * Exercises the desktop sign-in in three layers. The first layer is the pure helpers (freshness,
 * redirect and cookie parsing, Host and language checks, the HTML pages). The second is `begin`
 * against a real cell fixture. The third is the attempt state kept in `desktop->sign_ins` together
 * with the loopback HTTP server that finishes or refuses a sign-in. The `SignIn` fixture gives the
 * app a client, an in-memory token store and a bound loopback port. Tests then drive `start`,
 * `retry` and `cancel_sign_in` and watch the state (`Idle`, `Beginning`, `Pending` and the attempt
 * counter), the cell's recorded requests, the browser's URLs and the window's navigations.
 */
#include "lm_desktop/sign_in.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app_fixture.hpp"
#include "browser_requests.hpp"
#include "lm_desktop/kept.hpp"
#include "common/cell_fixture.hpp"
#include "common/run.hpp"
#include "helpers.hpp"
#include "lm_types/refusal.hpp"
#include "support/http_client.hpp"

using namespace testing_helpers;
using lm_desktop::sign_in::Beginning;
using lm_desktop::sign_in::Clock;
using lm_desktop::sign_in::Idle;
using lm_desktop::sign_in::Pending;
using lm_desktop::sign_in::SignIns;
using testing_support::run;

namespace {

// The kept-session store, in memory.
class MemoryStore : public lm_desktop::kept::Store {
 public:
  // Tokens are kept in a map keyed by the origin's href. Each access takes the mutex, because the
  // loopback server and the test thread may both reach the store.
  std::string name() const override { return "Memory"; }
  std::optional<std::string> get(const support::Url& origin) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(origin.href());
    // Returns a copy of the token, or `nullopt` when this origin has none.
    return it == items_.end() ? std::nullopt : std::optional(it->second);
  }
  void set(const support::Url& origin, std::string_view token) override {
    std::lock_guard lock(mutex_);
    // A second `set` for the same origin replaces the earlier token.
    items_[origin.href()] = token;
  }
  void remove(const support::Url& origin) override {
    std::lock_guard lock(mutex_);
    items_.erase(origin.href());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// Builds the proof the cell would attach to a refusal. It computes a MAC keyed by the hash of the
// sign-in cookie over the attempt UUID and the code, then writes each byte as two lowercase hex
// digits, high nibble first (for example, 0x3c becomes "3c"). `attempt` must parse as a UUID.
std::string proof_for(const std::string& cookie, const std::string& attempt, const std::string& code) {
  auto uuid = lm_types::refusal::parse_uuid(attempt);
  auto tag = lm_types::refusal::mac(lm_types::refusal::key_hash(cookie), *uuid, code).finish();
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : *tag) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A fixed attempt id used when the tests build refusal targets by hand.
constexpr const char* some_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---------------------------------------------------------------------------------------------
// The app on a fake shell with a real cell, a real loopback and a recording system browser.

class SignIn : public AppFixture {
 protected:
  // The short timeouts keep a failing exchange with the cell from stalling a test. The store is
  // shared with the app, so the tests can read back what the loopback stored.
  SignIn() {
    support::http::Options options;
    options.connect_timeout = std::chrono::seconds(2);
    options.timeout = std::chrono::seconds(5);
    desktop->client = *support::http::Client::create(options);
    desktop->store = store;
    auto [fd, port] = bind_listener();
    // The port is stored because `begin` sends it as the `loopback` parameter and the server
    // compares each Host header against it.
    desktop->loopback = port;
    // From here the server answers on the bound socket, so requests can reach it before the window
    // and origin are set up below.
    lm_desktop::sign_in::listen(fd, lm_desktop::sign_in::Loopback{app, port});
    with_main_window();
    with_origin(cell.origin());
  }

  std::string login(const std::string& query = "") const {
    // `cell.origin()` ends in a slash, so `login("a=1")` gives the origin followed by
    // "auth/login?a=1".
    return cell.origin() + "auth/login" + (query.empty() ? "" : "?" + query);
  }
  std::string loopback_host() const { return "127.0.0.1:" + std::to_string(desktop->loopback); }
  // Sends a GET with the exact Host the loopback accepts; `extra` holds raw header lines such as
  // "Accept-Language: de".
  RawAnswer at_loopback(const std::string& target, std::vector<std::string> extra = {}) {
    return exchange(desktop->loopback, "GET", target, loopback_host(), std::move(extra));
  }

  void start(const std::string& address) { run(lm_desktop::sign_in::start(app, url(address))); }

  SignIns state() const { return desktop->sign_ins.get(); }
  // Returns `nullptr` when the current state is not `Pending`.
  const Pending* pending(const SignIns& s) const { return std::get_if<Pending>(&s.current); }

  // A pending attempt made by hand: cookie value, age, number.
  void pending_by_hand(const std::string& cookie, Clock::duration age, std::uint64_t n = 1,
                       const std::string& query = "") {
    desktop->sign_ins.with([&](SignIns& s) {
      s.attempt = n;
      s.current = Pending{url(cell.origin()), url(login(query)), cookie, Clock::now() - age, n};
    });
  }

  // Requests pile up over a test, so the results include every earlier request to `path` as well.
  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : cell.requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // The app-local view address for a view name and an attempt number, as the window is expected to
  // show it.
  std::string view(const char* name, std::uint64_t n) const { return lm_desktop::local_for(name, n).href(); }
  std::string sign_in_page() const { return cell.origin() + "sign-in"; }

  testing_support::CellFixture cell;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  RecordingBrowser browser;
};

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(SignInRules, FreshForLessThanTheLimit) {
  // Pins the freshness limit at 600 seconds with a strict comparison: 599.999 s is fresh and
  // exactly 600 s is not. A start time later than now still counts as fresh, and a third argument
  // replaces the limit.
  const auto now = Clock::now();
  auto at = [&](Clock::duration age) {
    return Pending{url("http://o.test/"), url("http://o.test/auth/login"), "c", now - age, 1};
  };
  EXPECT_TRUE(fresh(at(std::chrono::milliseconds(599'999)), now));
  EXPECT_FALSE(fresh(at(std::chrono::seconds(600)), now));
  EXPECT_TRUE(fresh(at(-std::chrono::seconds(5)), now));  // started after now
  EXPECT_FALSE(fresh(at(std::chrono::seconds(2)), now, std::chrono::seconds(1)));
}

// `redirect` accepts only a 3xx with a Location header. The header name matches in any case, the
// first header wins, and a tab or an empty value is still accepted. Otherwise the error text names
// the status with its standard reason phrase, or with "<unknown status code>".
TEST(SignInRules, RedirectNeedsA3xxWithAVisibleLocation) {
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // the Location, or the failure text
    bool ok;
  };
  const std::vector<Case> cases = {
      {302, {{"Location", "https://idp.test/x"}}, "https://idp.test/x", true},
      {303, {{"location", "/a\tb"}, {"Location", "/second"}}, "/a\tb", true},
      {307, {{"Location", ""}}, "", true},
      {200, {{"Location", "https://idp.test/"}}, "the cell answered 200 OK", false},
      {299, {}, "the cell answered 299 <unknown status code>", false},
      // Phrases some servers invented are not standard ones.
      {599, {}, "the cell answered 599 <unknown status code>", false},
      {499, {}, "the cell answered 499 <unknown status code>", false},
      {444, {}, "the cell answered 444 <unknown status code>", false},
      {451, {}, "the cell answered 451 Unavailable For Legal Reasons", false},
      {302, {}, "the cell answered without saying where to go", false},
      {302, {{"Location", "https://idp.test/\xc3\xa9"}}, "the cell answered without saying where to go", false},
  };
  for (const auto& c : cases) {
    support::http::Response answer;
    answer.status = c.status;
    answer.headers = c.headers;
    auto got = lm_desktop::sign_in::redirect(answer);
    ASSERT_EQ(got.has_value(), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? *got : got.error().text, c.expected);
  }
}

// `cookie` returns the first Set-Cookie whose name matches exactly, including case, and whose
// value is non-empty and ASCII. Its attributes are read too, so HttpOnly is reported. Later
// cookies with the same name are ignored.
TEST(SignInRules, TheFirstUsableCookieOfTheName) {
  support::http::Response answer;
  answer.headers = {{"Set-Cookie", "lm_sign_in=; Path=/"},
                    {"Set-Cookie", "lm_sign_in=\xc3\xa9"},
                    {"Set-Cookie", "LM_SIGN_IN=upper"},
                    {"Set-Cookie", "lm_sign_in=abc; HttpOnly"},
                    {"Set-Cookie", "lm_sign_in=later"}};
  auto got = lm_desktop::sign_in::cookie(answer, "lm_sign_in");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "abc");
  EXPECT_TRUE(got->http_only);
  // A lookup under the `__Host-` name finds nothing, because no header carries that name.
  EXPECT_FALSE(lm_desktop::sign_in::cookie(answer, "__Host-lm_sign_in"));
}

TEST(SignInRules, OnlyTheExactLoopbackAuthority) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"127.0.0.1:53177", true},  {"localhost:53177", false}, {"127.0.0.1:53178", false},
      {"127.0.0.1", false},       {"127.1:53177", false},     {"127.0.0.1:053177", false},
      {std::nullopt, false},
  };
  for (const auto& [host, expected] : cases) {
    support::server::Fields fields;
    if (host) fields.set(boost::beast::http::field::host, *host);
    EXPECT_EQ(lm_desktop::sign_in::addressed_to_the_loopback(fields, 53177), expected) << host.value_or("none");
  }
}

TEST(SignInRules, GermanOnlyWhenTheValueBeginsWithDe) {
  // Only the start of the value counts, after spaces or tabs: a lower-case `de` first means
  // German. A later `de` entry or an upper-case `DE` does not. Bytes outside ASCII make the value
  // not German.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"de-CH, en;q=0.5", true}, {"  de", true},    {"\tde-DE", true}, {"en-US,de;q=0.9", false},
      {"DE", false},             {std::nullopt, false}, {"de\xc3\xa9", false},
  };
  for (const auto& [value, expected] : cases) {
    support::server::Fields fields;
    if (value) fields.set(boost::beast::http::field::accept_language, *value);
    EXPECT_EQ(lm_desktop::sign_in::german(fields), expected) << value.value_or("none");
  }
}

TEST(SignInRules, PagesInEnglishAndGerman) {
  using lm_desktop::sign_in::PageKind;
  // `page(status, german, kind)` returns a complete HTML page with no-store caching; the English
  // page is pinned in full, while the German ones are checked by fragments.
  auto en = lm_desktop::sign_in::page(409, false, PageKind::NoneWaiting);
  EXPECT_EQ(en.status, 409u);
  EXPECT_EQ(en.headers, (std::vector<std::pair<std::string, std::string>>{
                            {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ(en.body,
            "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width\"><title>Larkmoor</title><body style=\"font:16px "
            "system-ui,sans-serif;display:grid;place-items:center;min-height:90vh;margin:0;color:#1e2a3a\"><main "
            "style=\"max-width:28rem;padding:1rem\"><h1 style=\"font-size:1.4rem\">No sign-in is waiting</h1><p>Start "
            "the sign-in in Larkmoor.</p></main></body></html>");
  auto de = lm_desktop::sign_in::page(502, true, PageKind::NotComplete);
  EXPECT_NE(de.body.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(de.body.find(">Die Anmeldung ist nicht abgeschlossen</h1><p>Wählen Sie in Larkmoor „Abbrechen“ und "
                         "melden Sie sich erneut an.</p>"),
            std::string::npos);
  auto signed_in = lm_desktop::sign_in::page(200, true, PageKind::SignedIn);
  EXPECT_NE(signed_in.body.find("Sie sind angemeldet</h1><p>Larkmoor geht in seinem Fenster weiter. Sie können "
                                "diesen Tab schließen."),
            std::string::npos);
}

TEST(SignInRules, RefusedPageCarriesTheCode) {
  lm_desktop::sign_in::Refused refused{
      Pending{url("https://h.test/"), url("https://h.test/auth/login?returnTo=%2Fx"), "c", Clock::now(), 1},
      "expired"};
  // The refusal page is the origin's `sign-in` with `refused` set to the code; the login's
  // `returnTo` is not carried over.
  EXPECT_EQ(refused.page().href(), "https://h.test/sign-in?refused=expired");
}

// ---------------------------------------------------------------------------------------------
// The begin request

TEST_F(SignIn, TheBeginRequestCarriesOurLoopbackLast) {
  const std::string port = std::to_string(desktop->loopback);
  // `begin` drops any `loopback` pair from the login query, even one whose name is
  // percent-encoded. It keeps the other pairs unchanged and in order, and appends its own port
  // last.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"returnTo=%2Fprojects&loopback=1", "returnTo=%2Fprojects&loopback=" + port},
      {"", "loopback=" + port},
      {"loop%62ack=7&a=b+c&x=%2F", "a=b+c&x=%2F&loopback=" + port},
  };
  for (const auto& [query, expected] : cases) {
    // On success the result holds the login address, its origin, the identity-provider Location
    // and the sign-in cookie.
    auto begun = run(lm_desktop::sign_in::begin(*desktop->client, url(login(query)), desktop->loopback));
    ASSERT_TRUE(begun) << begun.error().text;
    EXPECT_EQ(begun->login.href(), login(query));
    EXPECT_EQ(begun->origin.href(), cell.origin());
    EXPECT_EQ(begun->location.path(), "/auth/authorize");
    EXPECT_FALSE(begun->cookie.empty());
    // `back()` is the request made in this iteration, because earlier ones stay in the log.
    EXPECT_EQ(requests_to("/auth/login").back()["query"], expected) << query;
  }
}

TEST_F(SignIn, BeginFailures) {
  struct Case {
    nlohmann::json headers;
    int status;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{{"Location", "https://idp.test/"}}, 200, "the cell answered 200 OK"},
      {nlohmann::json::object(), 302, "the cell answered without saying where to go"},
      {{{"Location", "/welcome"}, {"Set-Cookie", "lm_sign_in=abc"}}, 302, "relative URL without a base"},
      {{{"Location", ""}, {"Set-Cookie", "lm_sign_in=abc"}}, 302, "relative URL without a base"},
      {{{"Location", "mailto:a@b.test"}, {"Set-Cookie", "lm_sign_in=abc"}}, 302,
       "the cell sent the sign-in somewhere other than a web page"},
      {{{"Location", "https://idp.test/"}, {"Set-Cookie", "__Host-lm_sign_in=abc"}}, 302,
       "the cell did not start a sign-in"},
  };
  for (const auto& c : cases) {
    // `times` of 1 limits the override to a single answer, so each case sees only its own.
    cell.override({{"path", "/auth/login"}, {"status", c.status}, {"headers", c.headers}, {"times", 1}});
    auto begun = run(lm_desktop::sign_in::begin(*desktop->client, url(login()), desktop->loopback));
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().text, c.failure);
  }
  // A request that gets no answer fails with the client's own text.
  auto unreachable = run(lm_desktop::sign_in::begin(*desktop->client, url("http://127.0.0.1:9/auth/login"), 1));
  ASSERT_FALSE(unreachable);
  // Only a non-empty text is required, since the wording comes from the HTTP client.
  EXPECT_FALSE(unreachable.error().text.empty());
}

TEST(SignInBegin, HttpsOriginsUseOnlyTheHostPrefixedCookie) {
  // The fixture names its cookies "__Host-" but serves plain http: the http name is missing.
  testing_support::CellFixture cell(true);
  auto client = *support::http::Client::create({});
  auto begun = run(lm_desktop::sign_in::begin(*client, url(cell.origin() + "auth/login"), 1));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text, "the cell did not start a sign-in");
}

// ---------------------------------------------------------------------------------------------
// Attempts

TEST_F(SignIn, AStartOpensTheBrowserAndWaits) {
  // A start runs `begin`, opens the browser at the cell's authorize address, stores attempt 1 as
  // `Pending` with its login, and shows the signing-in view.
  start(login("returnTo=%2Fx"));
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(url(browser.urls()[0]).path(), "/auth/authorize");
  auto s = state();
  EXPECT_EQ(s.attempt, 1u);
  ASSERT_TRUE(pending(s));
  EXPECT_EQ(pending(s)->attempt, 1u);
  EXPECT_EQ(pending(s)->login.href(), login("returnTo=%2Fx"));
  EXPECT_EQ(shown(), std::vector<std::string>{view("signing-in", 1)});
}

TEST_F(SignIn, TwoNavigationsInQuickSuccessionBeginOnce) {
  LogCapture log;
  // The 300 ms delay keeps the first start inside `Beginning` while the second one arrives.
  cell.override({{"path", "/auth/login"}, {"status", 302}, {"delay_ms", 300},
                 {"headers", {{"Location", "https://idp.test/"}, {"Set-Cookie", "lm_sign_in=abc"}}}});
  auto first = std::async(std::launch::async, [&] { start(login()); });
  // Waiting until the state is `Beginning` makes sure the second start overlaps the first.
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<Beginning>(state().current); }));
  start(login());
  first.get();
  // The second start is only logged: there is one login request, one browser open, and the counter
  // stays at 1.
  EXPECT_EQ(log.with("a sign-in is under way; another request for one is ignored").size(), 1u);
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(browser.urls(), std::vector<std::string>{"https://idp.test/"});
  EXPECT_EQ(state().attempt, 1u);
  EXPECT_EQ(requests_to("/auth/login").size(), 1u);
}

TEST_F(SignIn, AFreshPendingAttemptBlocksAStaleOneIsReplaced) {
  // At 599 s the attempt is still fresh, so a start changes nothing and sends no request. At 600 s
  // it is stale and is replaced: the counter goes from 4 to 5 and a new cookie is stored.
  pending_by_hand("old", std::chrono::seconds(599), 4);
  start(login());
  EXPECT_EQ(state().attempt, 4u);
  EXPECT_EQ(pending(state())->cookie, "old");
  EXPECT_TRUE(requests_to("/auth/login").empty());

  pending_by_hand("old", std::chrono::seconds(600), 4);
  start(login());
  EXPECT_EQ(state().attempt, 5u);
  ASSERT_TRUE(pending(state()));
  EXPECT_NE(pending(state())->cookie, "old");
  EXPECT_EQ(pending(state())->attempt, 5u);
}

TEST_F(SignIn, AWindowSignedInAlreadyEndsTheAttempt) {
  LogCapture log;
  // The cell knows `tok` and answers `/api/me` with 204, so the window counts as signed in.
  cell.add_session("tok");
  cell.override({{"path", "/api/me"}, {"status", 204}});
  app->put_cookie({.name = "lm_session", .value = "tok", .domain = "127.0.0.1"});
  start(login());
  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  // The start still takes number 1, but no login is requested and the state returns to `Idle`.
  EXPECT_EQ(state().attempt, 1u);
  EXPECT_TRUE(requests_to("/auth/login").empty());
  EXPECT_EQ(requests_to("/api/me").at(0)["headers"]["Cookie"], "lm_session=tok");
  EXPECT_TRUE(shown().empty());  // from a start the window stays
  EXPECT_EQ(log.with("the window is signed in; a request for a sign-in is ignored").size(), 1u);

  // From a retry the window goes to the organization.
  pending_by_hand("c", std::chrono::seconds(1), 1);
  // A retry of the current pending number, when the window is already signed in, moves the window
  // to the organization instead of opening the browser; the counter becomes 2.
  run(lm_desktop::sign_in::retry(desktop, 1));
  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  EXPECT_EQ(state().attempt, 2u);
  EXPECT_EQ(shown(), std::vector<std::string>{cell.origin()});
  EXPECT_EQ(browser.urls().size(), 0u);
}

TEST_F(SignIn, AnUnacceptedSessionBeginsAsUsual) {
  app->put_cookie({.name = "lm_session", .value = "tok", .domain = "127.0.0.1"});
  // A 401, a redirect and a dropped connection all mean the session is not accepted, so `begin`
  // runs as usual.
  const std::vector<nlohmann::json> answers = {
      {{"path", "/api/me"}, {"status", 401}, {"times", 1}},
      {{"path", "/api/me"}, {"status", 302}, {"headers", {{"Location", "/"}}}, {"times", 1}},
      {{"path", "/api/me"}, {"drop", true}, {"times", 1}},
  };
  std::uint64_t n = 0;
  for (const auto& answer : answers) {
    // Each round resets the state to `Idle`, so the previous round's fresh `Pending` does not
    // block the next start.
    desktop->sign_ins.with([](SignIns& s) { s.current = Idle{}; });
    cell.override(answer);
    start(login());
    ++n;
    ASSERT_TRUE(pending(state())) << answer.dump();
    EXPECT_EQ(requests_to("/auth/login").size(), n);
  }
}

TEST_F(SignIn, AFailedBeginShowsTheFailedView) {
  LogCapture log;
  cell.override({{"path", "/auth/login"}, {"status", 200}});
  start(login());
  // A failed `begin` returns to `Idle`, shows the failed view for that number and logs the error
  // text at ERROR level.
  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  EXPECT_EQ(shown(), std::vector<std::string>{view("failed", 1)});
  auto lines = log.with("the sign-in did not start");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR lm_desktop::sign_in"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("err=\"the cell answered 200 OK\""), std::string::npos) << lines[0];

  // A retry of that number now finds nothing under way: the sign-in page, no new attempt.
  run(lm_desktop::sign_in::retry(desktop, 1));
  EXPECT_EQ(state().attempt, 1u);
  EXPECT_EQ(shown().back(), sign_in_page());
}

TEST_F(SignIn, ABrowserThatDoesNotOpenLeavesTheAttemptPending) {
  TempFolder empty;
  // With an empty `PATH` and no `BROWSER` variable, opening the browser fails.
  EnvVar path("PATH", empty.path().string());
  EnvVar no_browser("BROWSER", std::nullopt);
  LogCapture log;
  start(login());
  ASSERT_TRUE(pending(state()));
  // The attempt stays `Pending`, and the signing-in view is followed by the failed view.
  EXPECT_EQ(shown(), (std::vector<std::string>{view("signing-in", 1), view("failed", 1)}));
  EXPECT_EQ(log.with("the system browser did not open").size(), 1u);
}

TEST_F(SignIn, ACancelWhileBeginningDropsTheLateAnswer) {
  LogCapture log;
  cell.override({{"path", "/auth/login"}, {"status", 302}, {"delay_ms", 300},
                 {"headers", {{"Location", "https://idp.test/"}, {"Set-Cookie", "lm_sign_in=abc"}}}});
  auto attempt = std::async(std::launch::async, [&] { start(login()); });
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<Beginning>(state().current); }));
  // Cancelling number 1 while it is still `Beginning` shows the sign-in page at once, without
  // waiting for the cell.
  lm_desktop::cancel_sign_in(*desktop, 1);
  EXPECT_EQ(shown(), std::vector<std::string>{sign_in_page()});  // at once
  attempt.get();
  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  // When the delayed answer comes, the attempt has already been replaced, so it is dropped with
  // its id logged and no browser opens.
  auto lines = log.with("an attempt replaced while it began is dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("id=1"), std::string::npos) << lines[0];
  EXPECT_TRUE(browser.urls().empty());
  // The single navigation is the cancel's, so the late answer added no view.
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(SignIn, ARetryWhilePendingBeginsAgain) {
  // A retry of the pending number runs `begin` again: the counter is 2, the cookie and authorize
  // address are new, and the signing-in view carries number 2.
  start(login());
  ASSERT_TRUE(browser.received(1));
  const auto old_cookie = pending(state())->cookie;
  run(lm_desktop::sign_in::retry(desktop, 1));
  ASSERT_TRUE(browser.received(2));
  EXPECT_NE(browser.urls()[0], browser.urls()[1]);
  EXPECT_EQ(state().attempt, 2u);
  ASSERT_TRUE(pending(state()));
  EXPECT_EQ(pending(state())->attempt, 2u);
  EXPECT_NE(pending(state())->cookie, old_cookie);
  EXPECT_EQ(shown().back(), view("signing-in", 2));
  EXPECT_EQ(requests_to("/auth/login").size(), 2u);
}

TEST_F(SignIn, OldNumbersOnlyLog) {
  LogCapture log;
  // The current number is 3, so a retry of 2 and a cancel of 0 are only logged at INFO level and
  // change neither the state nor the window.
  pending_by_hand("c", std::chrono::seconds(1), 3);
  run(lm_desktop::sign_in::retry(desktop, 2));
  lm_desktop::cancel_sign_in(*desktop, 0);
  ASSERT_TRUE(pending(state()));
  EXPECT_EQ(state().attempt, 3u);
  EXPECT_TRUE(shown().empty());
  auto retry = log.with("a retry of an attempt already replaced is ignored");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_NE(retry[0].find("INFO lm_desktop::sign_in"), std::string::npos);
  EXPECT_NE(retry[0].find("attempt=2"), std::string::npos);
  auto cancel = log.with("a cancel of an attempt already replaced is ignored");
  ASSERT_EQ(cancel.size(), 1u);
  // The cancel line is only required to come from a target starting with "lm_desktop:", not from
  // the sign-in module.
  EXPECT_NE(cancel[0].find("INFO lm_desktop:"), std::string::npos) << cancel[0];
  EXPECT_NE(cancel[0].find("attempt=0"), std::string::npos);
}

TEST_F(SignIn, NumberZeroBeforeAnyAttemptReachesTheIdleCases) {
  // Before any attempt the counter is 0, so number 0 matches it and both calls reach the `Idle`
  // handling; each shows the sign-in page and the counter stays at 0.
  run(lm_desktop::sign_in::retry(desktop, 0));
  lm_desktop::cancel_sign_in(*desktop, 0);
  EXPECT_EQ(state().attempt, 0u);
  EXPECT_EQ(shown(), (std::vector<std::string>{sign_in_page(), sign_in_page()}));
}

// ---------------------------------------------------------------------------------------------
// The loopback

TEST_F(SignIn, TheWholeSignInThroughTheBrowser) {
  // This is the whole round trip. The cell's authorize page redirects to the loopback, and
  // following that completes the sign-in. The result is a 200 page, a stored token, and a session
  // cookie (no expiry, HttpOnly) equal to the token in the only jar entry. The window then goes to
  // the organization and is focused once.
  start(login());
  ASSERT_TRUE(browser.received(1));
  auto to_loopback = browse(browser.urls()[0]);  // the cell signs the person in at once
  ASSERT_EQ(to_loopback.status, 302u);
  auto back = url(*to_loopback.header("Location"));
  EXPECT_EQ(back.host(), loopback_host());
  auto done = browse(back.href());
  EXPECT_EQ(done.status, 200u);
  EXPECT_NE(done.body.find("You are signed in"), std::string::npos);
  EXPECT_EQ(done.header("Cache-Control"), "no-store");

  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  auto token = store->get(url(cell.origin()));
  ASSERT_TRUE(token);
  auto jar = app->jar();
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar[0].name, "lm_session");
  EXPECT_EQ(jar[0].value, *token);
  EXPECT_FALSE(jar[0].expires);
  EXPECT_TRUE(jar[0].http_only);
  EXPECT_EQ(shown().back(), cell.origin());
  EXPECT_EQ(app->window("main")->focused, 1);
}

TEST_F(SignIn, RequestsNotAddressedToTheLoopbackAreRefused) {
  LogCapture log;
  pending_by_hand("c", std::chrono::seconds(1));
  // The three Host values differ from the expected one by name, by port, or by a missing port.
  const std::string other_port = "127.0.0.1:" + std::to_string(desktop->loopback + 1);
  const std::string localhost = "localhost:" + std::to_string(desktop->loopback);
  for (const auto* path : {"/auth/complete?code=1", "/auth/refused?code=expired"}) {
    for (const auto& host : {localhost, other_port, std::string("127.0.0.1")}) {
      auto answer = exchange(desktop->loopback, "GET", path, host);
      // A wrong Host gets 403 with an empty body before any state is read, so nothing is
      // forwarded, the attempt stays pending and nothing is logged.
      EXPECT_EQ(answer.status, 403u) << path << " " << host;
      EXPECT_TRUE(answer.body.empty());
    }
  }
  EXPECT_TRUE(requests_to("/auth/complete").empty());
  EXPECT_TRUE(pending(state()));
  EXPECT_TRUE(log.with("lm_desktop::sign_in").empty());
}

TEST_F(SignIn, NothingWaitingIs409) {
  LogCapture log;
  // With no attempt, the loopback answers 409 and picks German from the Accept-Language header.
  auto none = at_loopback("/auth/complete?code=1", {"Accept-Language: de-CH, en;q=0.5"});
  EXPECT_EQ(none.status, 409u);
  EXPECT_NE(none.body.find("Keine Anmeldung offen"), std::string::npos);
  // A stale attempt counts as none, even for a refusal whose proof is valid.
  pending_by_hand("c", std::chrono::seconds(600));
  auto stale = at_loopback("/auth/complete");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_NE(stale.body.find("No sign-in is waiting"), std::string::npos);
  auto refused = at_loopback(std::string("/auth/refused?attempt=") + some_uuid + "&code=expired&proof=" +
                             proof_for("c", some_uuid, "expired"));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_TRUE(requests_to("/auth/complete").empty());
  EXPECT_TRUE(log.with("lm_desktop::sign_in").empty());
}

TEST_F(SignIn, TheQueryIsForwardedAsReceived) {
  const nlohmann::json answer = {{"path", "/auth/complete"}, {"status", 302},
                                 {"headers", {{"Location", "/projects"}, {"Set-Cookie", "lm_session=tok"}}}};
  cell.override(answer);
  pending_by_hand("signin-cookie", std::chrono::seconds(1));
  // The query is forwarded to the cell byte for byte, with the stored sign-in cookie attached.
  EXPECT_EQ(at_loopback("/auth/complete?code=abc&state=xyz").status, 200u);
  // The first completion returned the state to `Idle`, so the attempt is set up again.
  pending_by_hand("signin-cookie", std::chrono::seconds(1));
  EXPECT_EQ(at_loopback("/auth/complete").status, 200u);
  auto sent = requests_to("/auth/complete");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["target"], "/auth/complete?code=abc&state=xyz");
  EXPECT_EQ(sent[0]["headers"]["Cookie"], "lm_sign_in=signin-cookie");
  // A request with no query is still forwarded with a bare `?`.
  EXPECT_EQ(sent[1]["target"], "/auth/complete?");
  EXPECT_EQ(shown().back(), cell.origin() + "projects");
}

TEST_F(SignIn, TheNextAddressStaysAtTheOrganization) {
  // A relative Location is resolved against the origin and an absolute one on the same origin is
  // kept. Another origin or an empty Location falls back to the origin's root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/projects?a=1", cell.origin() + "projects?a=1"},
      {cell.origin() + "x", cell.origin() + "x"},
      {"https://elsewhere.test/", cell.origin()},
      {"", cell.origin()},
  };
  for (const auto& [location, expected] : cases) {
    cell.override({{"path", "/auth/complete"}, {"status", 302}, {"times", 1},
                   {"headers", {{"Location", location}, {"Set-Cookie", "lm_session=tok"}}}});
    pending_by_hand("c", std::chrono::seconds(1));
    // `finish` is called directly with the pending attempt, so the loopback and the state are not
    // involved.
    auto finished = run(lm_desktop::sign_in::finish(*desktop->client, *pending(state()), "q=1"));
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_EQ(finished->next.href(), expected) << location;
    EXPECT_EQ(finished->token, "tok");
  }
}

TEST_F(SignIn, AForwardThatFailsLeavesTheAttemptPending) {
  struct Case {
    nlohmann::json answer;
    std::string err;
  };
  // The first case has no redirect; in the second, the redirect brings an empty session cookie.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"headers", {{"Set-Cookie", "lm_session=tok"}}}}, "the cell answered 200 OK"},
      {{{"status", 302}, {"headers", {{"Location", "/"}, {"Set-Cookie", "lm_session="}}}},
       "the cell did not start a session"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto answer = c.answer;
    answer["path"] = "/auth/complete";
    cell.override(answer);
    pending_by_hand("c", std::chrono::seconds(1));
    for (int i = 0; i < 2; ++i) {  // a second request within the limit is forwarded again
      auto got = at_loopback("/auth/complete?code=1", {"Accept-Language: de"});
      // A failed forward answers 502 with a page in the request's language, and the attempt stays
      // pending.
      EXPECT_EQ(got.status, 502u);
      EXPECT_NE(got.body.find("Die Anmeldung ist nicht abgeschlossen"), std::string::npos);
    }
    auto lines = log.with("a sign-in handed to the app did not complete");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WARN lm_desktop::sign_in"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("err=\"" + c.err + "\""), std::string::npos) << lines[0];
    EXPECT_TRUE(pending(state()));
  }
  // Two cases with two requests each make four forwards, and no token is stored.
  EXPECT_EQ(requests_to("/auth/complete").size(), 4u);
  EXPECT_FALSE(store->get(url(cell.origin())));
}

TEST_F(SignIn, AWindowClosedBeforeTheCompletion) {
  LogCapture log;
  cell.override({{"path", "/auth/complete"}, {"status", 302},
                 {"headers", {{"Location", "/"}, {"Set-Cookie", "lm_session=tok"}}}});
  pending_by_hand("c", std::chrono::seconds(1));
  // With the main window closed, the session cookie has nowhere to go.
  app->close_window("main");
  EXPECT_EQ(at_loopback("/auth/complete?code=1").status, 502u);
  // The token is stored before the window is needed, so it survives a 502.
  EXPECT_EQ(store->get(url(cell.origin())), "tok");  // the keychain holds it all the same
  EXPECT_EQ(log.with("err=\"the window is gone\"").size(), 1u);
  EXPECT_TRUE(pending(state()));

  // A web view whose cookie store fails: the shell's text.
  with_main_window();
  app->fail_cookies(std::string("the cookie store is gone"));
  EXPECT_EQ(at_loopback("/auth/complete?code=1").status, 502u);
  EXPECT_EQ(log.with("err=\"the cookie store is gone\"").size(), 1u);
}

TEST_F(SignIn, ARetryDuringTheForwardKeepsTheNewerAttempt) {
  cell.override({{"path", "/auth/complete"}, {"status", 302}, {"delay_ms", 300},
                 {"headers", {{"Location", "/done"}, {"Set-Cookie", "lm_session=tok"}}}});
  pending_by_hand("c", std::chrono::seconds(1), 1);
  auto completion = std::async(std::launch::async, [&] { return at_loopback("/auth/complete?code=1"); });
  // Waiting until the cell has the forward makes the state change below land during its 300 ms
  // delay.
  ASSERT_TRUE(eventually([&] { return !requests_to("/auth/complete").empty(); }));
  desktop->sign_ins.with([&](SignIns& s) {
    s.attempt = 2;
    s.current = Beginning{url(login()), 2};
  });
  // The completion still succeeds, storing the token and moving the window, but it leaves the
  // newer `Beginning` attempt 2 in place.
  EXPECT_EQ(completion.get().status, 200u);
  EXPECT_EQ(store->get(url(cell.origin())), "tok");
  EXPECT_EQ(shown().back(), cell.origin() + "done");
  auto s = state();
  ASSERT_TRUE(std::holds_alternative<Beginning>(s.current));
  EXPECT_EQ(std::get<Beginning>(s.current).attempt, 2u);
}

TEST_F(SignIn, AVerifiedRefusalThroughTheBrowser) {
  LogCapture log;
  // The cell refuses with code `expired`, so its authorize page redirects to the loopback's
  // `/auth/refused` with a proof.
  cell.refuse("expired");
  start(login("returnTo=%2Fx"));
  ASSERT_TRUE(browser.received(1));
  auto to_loopback = browse(browser.urls()[0]);
  ASSERT_EQ(to_loopback.status, 302u);
  auto back = url(*to_loopback.header("Location"));
  EXPECT_EQ(back.path(), "/auth/refused");
  auto tab = browse(back.href());
  // The tab is sent on with a 303 to the refusal page, with no body and no caching.
  EXPECT_EQ(tab.status, 303u);
  EXPECT_EQ(tab.header("Location"), sign_in_page() + "?refused=expired");
  EXPECT_EQ(tab.header("Cache-Control"), "no-store");
  EXPECT_TRUE(tab.body.empty());
  // The window gets the same page plus `redirect_uri`, taken from the login's `returnTo`.
  EXPECT_EQ(shown().back(), sign_in_page() + "?refused=expired&redirect_uri=%2Fx");
  EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
  auto lines = log.with("the cell refused the sign-in");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("code=expired"), std::string::npos);
}

TEST_F(SignIn, RefusalsThatAreNotTheCells) {
  // `good` matches the pending cookie "c" and `other` does not, so only `good` passes
  // verification.
  const std::string good = proof_for("c", some_uuid, "expired");
  const std::string other = proof_for("another cookie", some_uuid, "expired");
  const std::string base = std::string("/auth/refused?attempt=") + some_uuid;
  struct Case {
    std::string target;
    unsigned status;
  };
  // A missing proof, a proof made with another cookie, a proof for another code, or no parameters
  // at all each give 502, a log line, and a pending attempt that survives. When a parameter
  // repeats, only its first value is used, so the last target verifies.
  const std::vector<Case> cases = {
      {base + "&code=expired", 502},
      {base + "&code=expired&proof=" + other, 502},
      {base + "&code=failed&proof=" + good, 502},
      {"/auth/refused", 502},
      {base + "&code=expired&code=failed&proof=" + good + "&proof=x", 303},  // only the first counts
  };
  for (const auto& c : cases) {
    LogCapture log;
    pending_by_hand("c", std::chrono::seconds(1));
    auto got = at_loopback(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    if (c.status == 502) {
      EXPECT_EQ(log.with("a refusal that is not the cell's came to the sign-in loopback").size(), 1u);
      EXPECT_TRUE(pending(state()));
    } else {
      EXPECT_EQ(got.header("Location"), sign_in_page() + "?refused=expired");
      // The hand-made login has no query, so no `redirect_uri` is added.
      EXPECT_EQ(shown().back(), sign_in_page() + "?refused=expired");  // no returnTo, no redirect_uri
      EXPECT_TRUE(std::holds_alternative<Idle>(state().current));
    }
  }
}

TEST_F(SignIn, TheServerAnswersOtherMethodsAndPaths) {
  // A POST gets 405, and the Allow header lists GET and HEAD.
  auto post = exchange(desktop->loopback, "POST", "/auth/complete", loopback_host(), {"Content-Length: 0"});
  EXPECT_EQ(post.status, 405u);
  auto allow = post.header("Allow");
  ASSERT_TRUE(allow);
  EXPECT_NE(allow->find("GET"), std::string::npos);
  EXPECT_NE(allow->find("HEAD"), std::string::npos);
  // Paths are matched exactly, so a trailing slash or the root path gives 404.
  EXPECT_EQ(at_loopback("/auth/complete/").status, 404u);
  EXPECT_EQ(at_loopback("/").status, 404u);
  // HEAD is handled like GET (409, since nothing is waiting) but the answer has no body.
  auto head = exchange(desktop->loopback, "HEAD", "/auth/complete", loopback_host());
  EXPECT_EQ(head.status, 409u);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
