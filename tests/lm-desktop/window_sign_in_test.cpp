/*
 * Tests that the connected organization's session token is read from the main window's cookie
 * store. A token needs both a main window and an organization origin. The cookie is chosen by its
 * exact name, which depends on the origin's scheme, and a failing store gives nothing.
 * WindowSignIn looks the token up again on each call and gives nothing when its shell lacks the
 * app state or is gone. Credentials sends that cookie to a cell as the bearer token.
 */
#include "lm_desktop/window_sign_in.hpp"

#include <gtest/gtest.h>

#include "common/cell_fixture.hpp"
#include "common/run.hpp"
#include "lm-desktop/app_fixture.hpp"
#include "lm_local/credentials.hpp"

namespace {

using lm_desktop::agent::WindowSignIn;
using testing_support::run;

// Builds a cookie for the fake store; secure defaults to false, which the plain-scheme cookies in
// these tests rely on.
shell::Cookie cookie(std::string name, std::string value, std::string domain, bool secure = false) {
  shell::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.secure = secure;
  return c;
}

class SessionToken : public testing_helpers::AppFixture {
 protected:
  // Runs the awaitable to completion, so each check sees the token as the store holds it at that
  // moment.
  std::optional<std::string> token() { return run(lm_desktop::agent::session_token(desktop)); }
};

TEST_F(SessionToken, NothingWithoutMainWindowOrOrganization) {
  app->put_cookie(cookie("lm_session", "abc", "127.0.0.1"));
  with_origin("http://127.0.0.1:8080/");
  EXPECT_EQ(token(), std::nullopt);  // no main window

  // Clearing the organization before adding the main window tests each requirement on its own:
  // first only an origin, then only a window.
  desktop->origin_slot.set(std::nullopt);
  with_main_window();
  EXPECT_EQ(token(), std::nullopt);  // no organization

  with_origin("http://127.0.0.1:8080/");
  EXPECT_EQ(token(), "abc");
}

TEST_F(SessionToken, CookieNameFollowsTheScheme) {
  with_main_window();
  // The __Host- prefixed cookie is the secure one; the https origin expects it and the http origin
  // expects the plain lm_session.
  app->put_cookie(cookie("__Host-lm_session", "secure-token", "acme.example", true));
  app->put_cookie(cookie("lm_session", "plain-token", "acme.example"));
  struct Case {
    const char* origin;
    std::optional<std::string> token;
  } cases[] = {
      {"https://acme.example/", "secure-token"},
      {"http://acme.example/", "plain-token"},
      {"http://other.example/", std::nullopt},  // the cookies are not sent there
  };
  for (const auto& c : cases) {
    with_origin(c.origin);
    EXPECT_EQ(token(), c.token) << c.origin;
  }
}

TEST_F(SessionToken, OnlyTheExactNameCountsAndAnEmptyValueIsAToken) {
  with_main_window();
  with_origin("http://127.0.0.1:8080/");
  app->put_cookie(cookie("LM_SESSION", "upper", "127.0.0.1"));
  app->put_cookie(cookie("lm_session_old", "longer", "127.0.0.1"));
  EXPECT_EQ(token(), std::nullopt);
  app->put_cookie(cookie("lm_session", "", "127.0.0.1"));
  EXPECT_EQ(token(), "");
}

TEST_F(SessionToken, CookieStoreErrorIsNothing) {
  with_main_window();
  with_origin("http://127.0.0.1:8080/");
  app->put_cookie(cookie("lm_session", "abc", "127.0.0.1"));
  app->fail_cookies(std::string("the store is locked"));
  EXPECT_EQ(token(), std::nullopt);
  app->fail_cookies(std::nullopt);
  EXPECT_EQ(token(), "abc");
}

TEST_F(SessionToken, WindowSignInReadsTheManagedDesktopAtEveryCall) {
  with_main_window();
  with_origin("http://127.0.0.1:8080/");
  auto sign_in = std::make_shared<WindowSignIn>(app);
  EXPECT_EQ(run(sign_in->token()), std::nullopt);
  app->put_cookie(cookie("lm_session", "first", "127.0.0.1"));
  EXPECT_EQ(run(sign_in->token()), "first");
  app->put_cookie(cookie("lm_session", "second", "127.0.0.1"));  // signed in again
  EXPECT_EQ(run(sign_in->token()), "second");

  // A shell without the app state, and a shell that is gone, give nothing.
  auto bare = std::make_shared<shell::FakeShell>();
  // FakeShell is a bare shell without the app state the fixture installs, so the lookup has
  // nothing to read.
  auto without_state = std::make_shared<WindowSignIn>(bare);
  EXPECT_EQ(run(without_state->token()), std::nullopt);
  // Resetting the test's only owner of the shell leaves WindowSignIn with a shell that is gone; it
  // must still yield nullopt.
  bare.reset();
  EXPECT_EQ(run(without_state->token()), std::nullopt);
}

TEST_F(SessionToken, CredentialsAskTheCellWithTheMainWindowsCookie) {
  testing_support::CellFixture cell;
  cell.add_session("cookie-token");
  with_main_window();
  with_origin(cell.origin());
  app->put_cookie(cookie("lm_session", "cookie-token", "127.0.0.1"));
  auto client = support::http::Client::create({});
  ASSERT_TRUE(client);
  lm_local::Credentials credentials(*client, *support::Url::parse(cell.origin()), std::make_shared<WindowSignIn>(app));
  // The session name is "session-" followed by 36 characters, the length of a UUID; only the
  // Authorization header the cell received is checked.
  auto granted = run(credentials.for_session("session-" + std::string(36, 'a')));
  ASSERT_TRUE(granted) << granted.error().text();
  auto requests = cell.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["headers"]["Authorization"], "Bearer cookie-token");
}

}  // namespace
