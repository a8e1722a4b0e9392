/*
 * Tests how a kept sign-in token is restored into the main window: the sweep that ends and removes
 * a session cookie left on disk, the check of the kept token at the organization, and the
 * `usable`, `in_memory` and `keep` helpers. The Restore fixture gives the desktop a short-timeout
 * HTTP client and a MemoryStore, runs `restore` to completion against a cell that records each
 * request, then reads back those requests, the fake shell's cookie jar and the captured log. Table
 * cases loop under SCOPED_TRACE and reset the jar, the store or a one-time cell override first,
 * because requests and log lines pile up across cases.
 */
#include "lm_desktop/kept.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "app_fixture.hpp"
#include "common/cell_fixture.hpp"
#include "common/run.hpp"
#include "helpers.hpp"
#include "support/http_client.hpp"

using namespace testing_helpers;
using namespace std::chrono_literals;
using lm_desktop::kept::restore;
using nlohmann::json;

namespace {

// The Store kept in memory, with the calls it received.
class MemoryStore final : public lm_desktop::kept::Store {
 public:
  // The store name used by restore when it reports on this store.
  std::string name() const override { return "Memory"; }
  std::optional<std::string> get(const support::Url& origin) override {
    std::lock_guard lock(mutex_);
    ++gets;
    // The get is counted before the throw, so a failing worker still shows up in `gets`.
    if (throws) throw std::runtime_error("the worker failed");
    auto it = items.find(origin.href());
    // Items are keyed by the origin's href, so a token stored under another origin never matches
    // the cell's origin.
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set(const support::Url& origin, std::string_view token) override {
    std::lock_guard lock(mutex_);
    // Throws before writing, so a failed set leaves the earlier token in place, as the Keep test
    // expects.
    if (throws) throw std::runtime_error("the worker failed");
    items[origin.href()] = std::string(token);
  }
  // Never throws, even with `throws` set, and counts each call so tests can tell a forgotten token
  // from a kept one.
  void remove(const support::Url& origin) override {
    std::lock_guard lock(mutex_);
    ++removes;
    items.erase(origin.href());
  }

  // Tests write and read these keys directly, using the same href text that `origin.href()`
  // produces, for example `cell.origin()`.
  std::map<std::string, std::string> items;
  int gets = 0;
  int removes = 0;
  bool throws = false;

 private:
  // Serialises get, set and remove against each other and against the counters.
  std::mutex mutex_;
};

// The shell with its cookie removal failing, all else as the fake does it.
class NoRemoval final : public shell::Shell {
 public:
  // Shares the fixture's fake, so cookies put in through `app` are the ones this wrapper reports.
  explicit NoRemoval(std::shared_ptr<shell::FakeShell> fake) : fake_(std::move(fake)) {}
  int run(shell::RunHooks hooks) override { return fake_->run(std::move(hooks)); }
  void exit(int status) override { fake_->exit(status); }
  support::Status<shell::Error> create_window(shell::WindowOptions o) override { return fake_->create_window(std::move(o)); }
  bool has_window(std::string_view label) const override { return fake_->has_window(label); }
  support::Status<shell::Error> navigate(std::string_view label, std::string url) override { return fake_->navigate(label, std::move(url)); }
  support::Status<shell::Error> unminimize(std::string_view label) override { return fake_->unminimize(label); }
  support::Status<shell::Error> show(std::string_view label) override { return fake_->show(label); }
  support::Status<shell::Error> focus(std::string_view label) override { return fake_->focus(label); }
  void cookies(std::string_view label, std::string url, shell::CookiesDone done) override { fake_->cookies(label, std::move(url), std::move(done)); }
  void set_cookie(std::string_view label, shell::Cookie c, shell::Done done) override { fake_->set_cookie(label, std::move(c), std::move(done)); }
  // Reports failure through `done` without touching the fake, so the cookie stays in the jar.
  void delete_cookie(std::string_view, shell::Cookie, shell::Done done) override { done(support::Err(shell::Error("the cookie store is busy"))); }
  void message(shell::MessageBox box, std::function<void(bool)> done) override { fake_->message(std::move(box), std::move(done)); }
  void pick_folder(shell::FolderPick p, std::function<void(std::optional<std::filesystem::path>)> done) override { fake_->pick_folder(std::move(p), std::move(done)); }
  std::optional<std::filesystem::path> download_folder() const override { return fake_->download_folder(); }
  shell::Menu default_menu() const override { return fake_->default_menu(); }
  support::Status<shell::Error> set_menu(shell::Menu menu) override { return fake_->set_menu(std::move(menu)); }
  void on_menu(std::function<void(const std::string&)> handler) override { fake_->on_menu(std::move(handler)); }

 private:
  std::shared_ptr<shell::FakeShell> fake_;
};

// An origin where nothing listens: a port taken from the system and given back.
std::string unreachable_origin() {
  // Binding with port 0 lets the system pick a free loopback port; getsockname reads it back, and
  // close gives it up, so nothing listens there afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // ntohs turns the port from network byte order into a host number.
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

// An expiry a day ahead makes the cookie persistent, which is what the sweep treats as kept on
// disk; the default domain matches the cell on 127.0.0.1.
shell::Cookie on_disk(std::string name, std::string value, std::string domain = "127.0.0.1") {
  return {.name = std::move(name), .value = std::move(value), .domain = std::move(domain), .path = "/",
          .http_only = true, .expires = std::chrono::system_clock::now() + 24h};
}

// These are log-message substrings that `log.with` matches against the captured lines.
constexpr const char* left_on_disk = "a sign-in left on disk could not be ended at the organization";
constexpr const char* not_taken_out = "a sign-in the web view kept on disk could not be taken out";
constexpr const char* not_given = "the kept sign-in could not be given to the window";
constexpr const char* nothing_kept = "no sign-in kept for this organization";

class Restore : public AppFixture {
 protected:
  // A connect limit of 2 s and a total limit of 5 s; the 8 s delayed answers in the tables are
  // ended by the shorter limit passed to `restore`.
  Restore() {
    support::http::Options options;
    options.connect_timeout = 2s;
    options.timeout = 5s;
    // Dereferences the create result without checking it.
    desktop->client = *support::http::Client::create(options);
    // `store` is a member that is already built here, so the desktop and the tests share one
    // MemoryStore.
    desktop->store = store;
  }

  // Drives the operation that `restore` returns to completion on the test thread; `limit` bounds
  // the whole restore.
  void run_restore(std::string_view origin_text, std::chrono::milliseconds limit = 5s) {
    testing_support::run(restore(desktop, url(origin_text), limit));
  }
  void run_restore() { run_restore(cell.origin()); }

  // The requests the cell received at a path.
  std::vector<json> at(const std::string& path) {
    std::vector<json> out;
    for (auto& r : cell.requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> names_in_jar() const {
    std::vector<std::string> out;
    // Renders the jar as `name=value` strings, in the jar's own order.
    for (const auto& c : app->jar()) out.push_back(c.name + "=" + c.value);
    return out;
  }
  // Every captured line tagged with the kept module, used to prove one line or none.
  std::vector<std::string> kept_lines() const { return log.with("lm_desktop::kept"); }

  LogCapture log;
  testing_support::CellFixture cell;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

// With no main window, the store is never read, no request is sent, and the old disk cookie
// survives.
TEST_F(Restore, WithoutAMainWindowDoesNothingAndLogsNothing) {
  store->items[cell.origin()] = "kept-token";
  app->put_cookie(on_disk("lm_session", "old"));
  run_restore();
  EXPECT_TRUE(kept_lines().empty());
  EXPECT_TRUE(cell.requests().empty());
  EXPECT_EQ(store->gets, 0);
  EXPECT_EQ(names_in_jar(), (std::vector<std::string>{"lm_session=old"}));
}

// Which cookie the sweep ends at the organization and takes out of the web view.
TEST_F(Restore, EndsAndRemovesOnlyTheFirstSessionCookieKeptOnDisk) {
  // Each case lists the jar before the run, the token expected at the logout if any, and the jar
  // after the run.
  struct Case {
    const char* what;
    std::vector<shell::Cookie> held;  // in the web view's order
    std::optional<std::string> ended;  // the token sent to "/auth/logout"
    std::vector<std::string> left;     // the jar afterwards
  };
  // Has no expiry but a Max-Age, which still counts as kept on disk.
  shell::Cookie by_max_age{.name = "lm_session", .value = "aged", .domain = "127.0.0.1", .path = "/", .max_age = 3600};
  // Has neither expiry nor Max-Age, so it is a session cookie that the sweep must leave alone.
  shell::Cookie in_memory_only{.name = "lm_session", .value = "memory", .domain = "127.0.0.1", .path = "/"};
  // Only the exact names `lm_session` and `__Host-lm_session` are swept, case-sensitively. At most
  // the first one on disk is ended per run: in "two kept on disk" only "first" goes, and in
  // "memory first, then disk" the memory cookie is skipped and "disk" is ended.
  const Case cases[] = {
      {"the https name on an http origin", {on_disk("__Host-lm_session", "secure-name")}, "secure-name", {}},
      {"a Max-Age without an expiry", {by_max_age}, "aged", {}},
      {"a cookie held in memory only", {in_memory_only}, std::nullopt, {"lm_session=memory"}},
      {"other names", {on_disk("lm_session_old", "a"), on_disk("lm_sign_in", "b"), on_disk("LM_SESSION", "c")},
       std::nullopt, {"lm_session_old=a", "lm_sign_in=b", "LM_SESSION=c"}},
      {"two kept on disk", {on_disk("lm_session", "first"), on_disk("__Host-lm_session", "second")}, "first",
       {"__Host-lm_session=second"}},
      {"memory first, then disk", {in_memory_only, on_disk("__Host-lm_session", "disk")}, "disk", {"lm_session=memory"}},
  };
  with_main_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the jar so each case starts from only its own cookies; the deletion result is
    // ignored.
    for (const auto& cookie : app->jar()) app->delete_cookie("main", cookie, [](auto) {});
    for (const auto& cookie : c.held) app->put_cookie(cookie);
    // The cell keeps requests from earlier cases, so the count is compared rather than the total.
    const auto before = at("/auth/logout").size();
    run_restore();
    auto logouts = at("/auth/logout");
    if (c.ended) {
      ASSERT_EQ(logouts.size(), before + 1);
      EXPECT_EQ(logouts.back()["method"], "POST");
      EXPECT_EQ(logouts.back()["headers"]["Authorization"], "Bearer " + *c.ended);
      // The token travels only as a Bearer header; the POST has an empty body.
      EXPECT_EQ(logouts.back()["body"], "");
    } else {
      EXPECT_EQ(logouts.size(), before);
    }
    EXPECT_EQ(names_in_jar(), c.left);
  }
  // The cell answers each logout with its own 204, so no case may warn.
  EXPECT_TRUE(log.with(left_on_disk).empty());
}

// One restore ends one disk cookie: the first run takes "first", and the second takes "second".
TEST_F(Restore, TheNextRestoreTakesTheOtherCookieKeptOnDisk) {
  with_main_window();
  app->put_cookie(on_disk("lm_session", "first"));
  auto second = on_disk("__Host-lm_session", "second");
  app->put_cookie(second);
  run_restore();
  EXPECT_EQ(names_in_jar(), (std::vector<std::string>{"__Host-lm_session=second"}));
  run_restore();
  EXPECT_TRUE(names_in_jar().empty());
  auto logouts = at("/auth/logout");
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0]["headers"]["Authorization"], "Bearer first");
  EXPECT_EQ(logouts[1]["headers"]["Authorization"], "Bearer second");
}

// The logout's answer decides the warning, never whether the cookie goes.
TEST_F(Restore, TheCookieGoesWhateverTheLogoutAnswers) {
  // `token` defaults to "old"; only the header-injection case replaces it.
  struct Case {
    const char* what;
    json override;  // empty: the cell's own 204
    bool warned;
    std::string token = "old";
  };
  // Only 204 and 200 pass without a warning; redirects, errors, a slow answer, a dropped
  // connection and a token that cannot be a header value each warn once.
  const Case cases[] = {
      {"204", json(), false},
      {"200", {{"status", 200}}, false},
      {"302", {{"status", 302}, {"headers", {{"Location", "/"}}}}, true},
      {"500", {{"status", 500}}, true},
      {"401", {{"status", 401}}, true},
      {"a time-out", {{"delay_ms", 8'000}, {"status", 204}}, true},
      {"a dropped connection", {{"drop", true}}, true},
      {"a token that is no header value", json(), true, "old\r\nX-Injected: 1"},
  };
  with_main_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An override applies to a single POST /auth/logout ("times" 1), so the next case gets the
    // cell's own answer again.
    if (!c.override.is_null()) {
      json how = c.override;
      how["method"] = "POST";
      how["path"] = "/auth/logout";
      how["times"] = 1;
      cell.override(how);
    }
    // Puts back the cookie that the previous case removed.
    app->put_cookie(on_disk("lm_session", c.token));
    const auto warned_before = log.with(left_on_disk).size();
    run_restore(cell.origin(), 4s);  // room for a loaded machine, and far below the slow answer
    EXPECT_EQ(log.with(left_on_disk).size(), warned_before + (c.warned ? 1 : 0));
    // Whatever the logout answered, the swept cookie is gone.
    EXPECT_TRUE(names_in_jar().empty());
  }
  // Each left-on-disk warning is logged at WARN level.
  for (const auto& line : log.with(left_on_disk)) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  // The CR-LF token must never add a header to any logout request.
  for (const auto& r : at("/auth/logout")) EXPECT_EQ(r["headers"].count("X-Injected"), 0u);
}

// Both the logout and the token check fail at a dead port, so there is one warning, the store
// removes nothing, and the kept token still replaces the old cookie as `lm_session` on this http
// origin.
TEST_F(Restore, AnUnreachableOrganizationStillLosesTheCookieAndKeepsTheToken) {
  const auto origin = unreachable_origin();
  store->items[origin] = "kept-token";
  with_main_window();
  app->put_cookie(on_disk("lm_session", "old"));
  run_restore(origin, 2s);
  EXPECT_EQ(log.with(left_on_disk).size(), 1u);
  EXPECT_EQ(store->removes, 0);
  EXPECT_EQ(names_in_jar(), (std::vector<std::string>{"lm_session=kept-token"}));
}

// Swaps in the wrapper so only cookie deletion fails: the logout is still sent, one warning is
// logged, and the old cookie stays.
TEST_F(Restore, ACookieThatCannotBeTakenOutIsWarnedAbout) {
  auto fake = app;
  auto wrapped = std::make_shared<NoRemoval>(fake);
  desktop->app = wrapped;
  with_main_window();
  app->put_cookie(on_disk("lm_session", "old"));
  run_restore();
  EXPECT_EQ(at("/auth/logout").size(), 1u);
  EXPECT_EQ(log.with(not_taken_out).size(), 1u);
  EXPECT_EQ(names_in_jar(), (std::vector<std::string>{"lm_session=old"}));
  // Puts the fake back as the desktop's shell.
  desktop->app = app;
}

// With an empty store, the only kept line is one DEBUG line naming the origin, and no /api/me
// check is made.
TEST_F(Restore, WithoutAKeptTokenOneDebugLineAndNoCheck) {
  with_main_window();
  run_restore();
  auto lines = log.with(nothing_kept);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("origin=" + cell.origin()), std::string::npos) << lines[0];
  EXPECT_EQ(kept_lines().size(), 1u);
  EXPECT_TRUE(at("/api/me").empty());
  EXPECT_TRUE(app->jar().empty());
}

// A store get that throws is logged and handled like an empty store.
TEST_F(Restore, AFailedStoreWorkerReadsAsNothingKept) {
  with_main_window();
  store->items[cell.origin()] = "kept-token";
  store->throws = true;
  run_restore();
  EXPECT_EQ(log.with(nothing_kept).size(), 1u);
  EXPECT_TRUE(at("/api/me").empty());
  EXPECT_TRUE(app->jar().empty());
}

// Only the organization's explicit refusal forgets the kept token.
TEST_F(Restore, TheCheckOfTheKeptToken) {
  // Only 401 and 403 empty the store and leave no cookie. Other statuses, redirects, a drop, and a
  // 401 delayed past the 4 s limit all keep the token and give it to the window.
  struct Case {
    const char* what;
    json override;  // null: the cell's own answer for a valid session
    bool forgotten;
  };
  const Case cases[] = {
      {"200", json(), false},
      {"401", {{"status", 401}}, true},
      {"403", {{"status", 403}}, true},
      {"404", {{"status", 404}}, false},
      {"500", {{"status", 500}}, false},
      {"302", {{"status", 302}, {"headers", {{"Location", "/sign-in"}}}}, false},
      {"a time-out", {{"delay_ms", 8'000}, {"status", 401}}, false},
      {"a dropped connection", {{"drop", true}}, false},
  };
  with_main_window();
  // Lets the cell's own /api/me answer accept the kept token for the 200 case.
  cell.add_session("kept-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& cookie : app->jar()) app->delete_cookie("main", cookie, [](auto) {});
    // Refilled each case, because the forgetting cases empty the store.
    store->items[cell.origin()] = "kept-token";
    if (!c.override.is_null()) {
      json how = c.override;
      how["method"] = "GET";
      how["path"] = "/api/me";
      how["times"] = 1;
      cell.override(how);
    }
    const auto checks = at("/api/me").size();
    run_restore(cell.origin(), 4s);  // room for a loaded machine, and far below the slow answer
    auto me = at("/api/me");
    ASSERT_EQ(me.size(), checks + 1);
    EXPECT_EQ(me.back()["headers"]["Authorization"], "Bearer kept-token");
    // The check carries the token only as a Bearer header, never as a Cookie.
    EXPECT_EQ(me.back()["headers"].count("Cookie"), 0u);
    if (c.forgotten) {
      EXPECT_TRUE(store->items.empty());
      EXPECT_TRUE(app->jar().empty());
    } else {
      EXPECT_EQ(store->items.size(), 1u);
      ASSERT_EQ(app->jar().size(), 1u);
      // The given cookie must equal what `in_memory` builds for this origin and token.
      EXPECT_EQ(app->jar()[0], lm_desktop::kept::in_memory(url(cell.origin()), "kept-token"));
    }
  }
  EXPECT_TRUE(log.with(not_given).empty());
}

// With every cookie call failing, the sweep sends no logout and warns about no removal; the check
// still runs once, and the failure to give the token is warned once.
TEST_F(Restore, CookieCallsThatFailSkipTheSweepAndWarnWhenTheTokenIsNotGiven) {
  with_main_window();
  cell.add_session("kept-token");
  store->items[cell.origin()] = "kept-token";
  app->put_cookie(on_disk("lm_session", "old"));
  app->fail_cookies("the web view is gone");
  run_restore();
  // Cookie calls work again before the jar is inspected.
  app->fail_cookies(std::nullopt);
  EXPECT_TRUE(at("/auth/logout").empty());
  EXPECT_EQ(at("/api/me").size(), 1u);
  EXPECT_EQ(log.with(not_given).size(), 1u);
  EXPECT_TRUE(log.with(not_taken_out).empty());
  EXPECT_EQ(names_in_jar(), (std::vector<std::string>{"lm_session=old"}));
}

// Only a token stored under the cell's own origin is used; the other one is neither sent nor
// removed.
TEST_F(Restore, AKeptTokenForOneOriginIsNeverSentToAnother) {
  with_main_window();
  store->items["https://other.example.com/"] = "other-token";
  run_restore();
  EXPECT_TRUE(at("/api/me").empty());
  EXPECT_TRUE(app->jar().empty());
  EXPECT_EQ(store->items.size(), 1u);
}

// Only what a session cookie can carry is a kept token: anything else would reach a request's
// headers as more than a cookie value.
TEST(KeptToken, IsOneToFourThousandNinetySixCookieOctets) {
  // The accepted range runs from 1 to 4096 octets, checked at both edges. Spaces, quotes, commas,
  // semicolons, backslashes, control characters, DEL, non-ASCII bytes and an embedded NUL are all
  // refused.
  struct Case {
    std::string token;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"tok_a", true},
      {"a.b-c_d~e", true},
      {"!#$%&'()*+-./:<=>?@[]^_`{|}~", true},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      {"", false},
      {"tok_x\r\nX-Injected: 1", false},
      {"tok_a; lm_session=evil; other=1", false},
      {"with space", false},
      {"quoted\"", false},
      {"comma,", false},
      {"back\\slash", false},
      {"tab\t", false},
      {"del\x7f", false},
      {"Gr\xc3\xbc\xc3\x9f" "e", false},
      {std::string("nul\0inside", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lm_desktop::kept::usable(c.token), c.usable) << c.token;
}

// On https the name gets the `__Host-` prefix and Secure; on http it is `lm_session` without
// Secure. The domain is the bare host with no port, and IPv6 keeps its brackets. With no expiry or
// Max-Age, the cookie is a session cookie.
TEST(InMemoryCookie, FollowsTheOriginsScheme) {
  struct Case {
    const char* origin;
    const char* name;
    const char* domain;
    bool secure;
  } cases[] = {
      {"https://acme.larkmoor.app/", "__Host-lm_session", "acme.larkmoor.app", true},
      {"https://acme.larkmoor.app:8443/", "__Host-lm_session", "acme.larkmoor.app", true},
      {"http://localhost:8080/", "lm_session", "localhost", false},
      {"http://127.0.0.1:3000/", "lm_session", "127.0.0.1", false},
      {"http://[::1]:3000/", "lm_session", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // The value is copied verbatim even though it contains `=` and `;`.
    auto cookie = lm_desktop::kept::in_memory(url(c.origin), "tok=en;x");
    EXPECT_EQ(cookie.name, c.name);
    EXPECT_EQ(cookie.value, "tok=en;x");
    EXPECT_EQ(cookie.domain, c.domain);
    EXPECT_EQ(cookie.path, "/");
    EXPECT_EQ(cookie.secure, c.secure);
    EXPECT_TRUE(cookie.http_only);
    EXPECT_EQ(cookie.same_site, shell::SameSite::Lax);
    EXPECT_FALSE(cookie.expires.has_value());
    EXPECT_FALSE(cookie.max_age.has_value());
  }
}

// A throwing set is swallowed by `keep`, and the token stored earlier stays.
TEST(Keep, StoresTheTokenAndSurvivesAFailedWorker) {
  auto store = std::make_shared<MemoryStore>();
  testing_support::run(lm_desktop::kept::keep(store, url("https://acme.larkmoor.app/"), "fresh"));
  EXPECT_EQ(store->items["https://acme.larkmoor.app/"], "fresh");
  store->throws = true;
  EXPECT_NO_THROW(testing_support::run(lm_desktop::kept::keep(store, url("https://acme.larkmoor.app/"), "later")));
  EXPECT_EQ(store->items["https://acme.larkmoor.app/"], "fresh");
}

}  // namespace
