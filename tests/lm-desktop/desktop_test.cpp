/*
 * Tests the desktop's page addresses and its window-facing calls. local and local_for build
 * addresses on the app's own scheme, with the view name form-encoded and an optional attempt
 * number, and query_pairs reads those pairs back. The fixture tests drive a desktop against a fake
 * app. show adds one to navigations on each call, even with no main window or a refused
 * navigation. focus unminimizes and then focuses the main window, origin hands out a copy,
 * web_page reduces the agent's address to its root page, and to_sign_in_page picks the connect
 * view or the origin's sign-in path.
 */
#include "lm_desktop/desktop.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "helpers.hpp"

using namespace testing_helpers;
using lm_desktop::local;
using lm_desktop::local_for;

namespace {

TEST(PageAddresses, ViewAndAttempt) {
  struct Case {
    std::string actual;
    const char* expected;
  };
  // The view is form-encoded: a space becomes "+", "&" and "=" are percent-encoded, "*-._" stay
  // but "~" becomes %7E, and "ü" goes out as its two UTF-8 bytes %C3%BC. An empty view still
  // writes "view=", and UINT64_MAX is written in full decimal.
  const Case cases[] = {
      {local("connect").href(), "larkmoor://localhost/index.html?view=connect"},
      {local("folders").href(), "larkmoor://localhost/index.html?view=folders"},
      {local_for("failed", 0).href(), "larkmoor://localhost/index.html?view=failed&attempt=0"},
      {local_for("signing-in", 42).href(), "larkmoor://localhost/index.html?view=signing-in&attempt=42"},
      {local_for("failed", UINT64_MAX).href(), "larkmoor://localhost/index.html?view=failed&attempt=18446744073709551615"},
      {local("a b").href(), "larkmoor://localhost/index.html?view=a+b"},
      {local("a&b=c").href(), "larkmoor://localhost/index.html?view=a%26b%3Dc"},
      {local("x*-._~").href(), "larkmoor://localhost/index.html?view=x*-._%7E"},
      {local("Ansicht ü").href(), "larkmoor://localhost/index.html?view=Ansicht+%C3%BC"},
      {local("").href(), "larkmoor://localhost/index.html?view="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(PageAddresses, ReadBackByThePage) {
  // The page reads the same address back as ordered pairs: view first, then attempt as decimal
  // text.
  auto pairs = local_for("signing-in", 7).query_pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"view", "signing-in"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"attempt", "7"}));
}

using DesktopShow = AppFixture;

// With no main window, show has nothing to navigate, yet each call still counts and no log line is
// written.
TEST_F(DesktopShow, CountsEveryCallEvenWithoutAWindow) {
  LogCapture log;
  desktop->show(url("https://org.example.com/"));
  EXPECT_EQ(desktop->navigations.load(), 1u);
  desktop->show(url("https://org.example.com/"));
  EXPECT_EQ(desktop->navigations.load(), 2u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DesktopShow, NavigatesTheMainWindow) {
  with_main_window();
  desktop->show(url("https://org.example.com/a"));
  desktop->show(local("connect"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"https://org.example.com/a", "larkmoor://localhost/index.html?view=connect"}));
  EXPECT_EQ(desktop->navigations.load(), 2u);
}

TEST_F(DesktopShow, RefusedNavigationIsLoggedAndStillCounted) {
  with_main_window();
  // The fake app now refuses navigation with this reason, which must reach the error line together
  // with the target URL.
  app->fail_navigation("the web view is gone");
  LogCapture log;
  desktop->show(url("https://org.example.com/a"));
  EXPECT_EQ(desktop->navigations.load(), 1u);
  auto errors = log.with("the window did not navigate");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR lm_desktop:"), std::string::npos);
  EXPECT_NE(errors[0].find("the web view is gone"), std::string::npos);
  EXPECT_NE(errors[0].find("url=https://org.example.com/a"), std::string::npos);
}

TEST_F(DesktopShow, FocusRestoresAndFocusesTheMainWindow) {
  desktop->focus();  // no window: nothing happens
  with_main_window();
  app->minimize("main");
  desktop->focus();
  auto w = app->window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->minimized);
  EXPECT_EQ(w->unminimized, 1);
  EXPECT_EQ(w->focused, 1);
  // Focusing is not a navigation, so the counter stays at zero.
  EXPECT_EQ(desktop->navigations.load(), 0u);
}

TEST_F(DesktopShow, OriginIsACopy) {
  EXPECT_FALSE(desktop->origin());
  with_origin("https://org.example.com/");
  auto copy = desktop->origin();
  ASSERT_TRUE(copy);
  // Replacing the stored origin after the copy was taken must leave the copy as it was.
  desktop->origin_slot.set(url("https://other.example.com/"));
  EXPECT_EQ(copy->href(), "https://org.example.com/");
}

TEST_F(DesktopShow, WebPageIsTheAgentsRootPage) {
  EXPECT_FALSE(desktop->web_page());
  desktop->web.set(lm_desktop::agent::Web{url("http://127.0.0.1:4500/session/abc?token=x#top"), false});
  auto page = desktop->web_page();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->href(), "http://127.0.0.1:4500/");
}

TEST_F(DesktopShow, SignInPageOrConnectView) {
  with_main_window();
  // With no origin the connect view is shown; once an origin is set, "sign-in" is joined to it
  // with its port kept, so each of the three calls navigates once.
  lm_desktop::to_sign_in_page(*desktop);
  with_origin("https://org.example.com:8443/");
  lm_desktop::to_sign_in_page(*desktop);
  with_origin("http://localhost:3000/");
  lm_desktop::to_sign_in_page(*desktop);
  EXPECT_EQ(shown(), (std::vector<std::string>{"larkmoor://localhost/index.html?view=connect",
                                               "https://org.example.com:8443/sign-in",
                                               "http://localhost:3000/sign-in"}));
  EXPECT_EQ(desktop->navigations.load(), 3u);
}

}  // namespace
