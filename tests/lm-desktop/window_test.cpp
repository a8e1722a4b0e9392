#include "lm_desktop/window.hpp"

#include <optional>

#include "lm_desktop/navigation.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "helpers.hpp"

using namespace testing_helpers;

namespace {

// The main window as start-up makes it, on the fake shell.
class MainWindow : public AppFixture {
 protected:
  MainWindow() { EXPECT_TRUE(app->create_window(lm_desktop::main_window_options(app, "index.html"))); }
  bool navigate(const std::string& to) { return app->fire_navigation("main", to); }
};

TEST_F(MainWindow, Options) {
  auto w = app->window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "larkmoor://localhost/index.html");
  EXPECT_EQ(w->options.title, "Larkmoor");
  EXPECT_EQ(w->options.size, (shell::Size{1280, 800}));
  EXPECT_EQ(w->options.min_size, (shell::Size{900, 600}));
  EXPECT_EQ(w->options.init_script, "window.__LARKMOOR_DESKTOP__ = true;");
  EXPECT_EQ(w->options.new_windows, shell::NewWindows::MainFrame);
  EXPECT_TRUE(w->options.handlers.navigation && w->options.handlers.new_window && w->options.handlers.page_load &&
              w->options.handlers.download);
}

TEST_F(MainWindow, PagesOfTheWebGoAhead) {
  with_origin("https://org.example.com/");
  LogCapture log;
  for (const char* to : {"https://org.example.com/projects", "https://org.example.com/auth/login/",
                         "https://org.example.com/auth/Login", "https://elsewhere.example/auth/login",
                         "http://elsewhere.example/", "data:text/html,hi", "about:blank",
                         "blob:https://org.example.com/1", "larkmoor://localhost/index.html?view=connect"}) {
    EXPECT_TRUE(navigate(to)) << to;
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(desktop->navigations.load(), 0u);
}

TEST_F(MainWindow, LoginOfTheOrganizationIsCancelledAndStartsAnAttempt) {
  with_origin("https://org.example.com/");
  auto attempt = [&] { return desktop->sign_ins.with([](auto& s) { return s.attempt; }); };
  EXPECT_FALSE(navigate("https://org.example.com/auth/login?redirect=%2Fprojects"));
  // The cancelled navigation is where a sign-in begins: without that, nothing would.
  EXPECT_TRUE(testing_support::eventually([&] { return attempt() >= 1; })) << "no attempt started";
  EXPECT_FALSE(navigate("https://org.example.com/auth/login"));
}

TEST_F(MainWindow, LoginWithoutOrganizationLoads) {
  EXPECT_TRUE(navigate("https://org.example.com/auth/login"));
}

TEST_F(MainWindow, MailAndPhoneGoToTheSystemAndTheWindowStays) {
  RecordingBrowser browser;
  EXPECT_FALSE(navigate("mailto:someone@example.com"));
  EXPECT_FALSE(navigate("tel:+4930123456"));
  ASSERT_TRUE(browser.received(2));
  auto urls = browser.urls();
  std::sort(urls.begin(), urls.end());  // the browsers run on their own; their order is theirs
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:someone@example.com", "tel:+4930123456"}));
  EXPECT_TRUE(shown().empty());
}

// A frame of another site inside the organization's page: its http(s) addresses load in the frame
// (the organization's "/auth/login" too), and nothing it asks for, in the frame or in a new window,
// starts a sign-in, reaches the system or moves the main window; a page of the app's own never
// loads in it.
TEST_F(MainWindow, FramesNeverSetOffTheMainWindowsPolicy) {
  with_origin("https://org.example.com/");
  RecordingBrowser browser;
  LogCapture log;
  struct Case {
    std::string to;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"https://org.example.com/auth/login?from=ad", true},
      {"https://ads.example/next", true},
      {"mailto:ad@example.test", false},
      {"tel:+4930123456", false},
      {"larkmoor://localhost/index.html?view=folders", false},
      {"data:text/html,x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(app->fire_subframe_navigation("main", c.to), c.loads) << c.to;
  // Nor does a new window it asks for, of the organization, of another site or of the system's.
  for (const auto& c : cases) EXPECT_FALSE(app->fire_subframe_new_window("main", c.to)) << c.to;
  // The main frame's own mailto link is the only one the system gets.
  EXPECT_FALSE(navigate("mailto:someone@example.com"));
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(browser.urls(), std::vector<std::string>{"mailto:someone@example.com"});
  EXPECT_EQ(desktop->sign_ins.with([](auto& s) { return s.attempt; }), 0u);
  EXPECT_TRUE(log.with("lm_desktop::sign_in").empty());
  EXPECT_TRUE(shown().empty());
}

// What the web view refuses to show in the main window brings the organization back (or the connect
// view without one); the organization's own failures stay in view, since loading it again would
// fail the same way.
TEST_F(MainWindow, WhatTheEngineWillNotShowLeadsBackToTheOrganization) {
  struct Case {
    std::optional<std::string> organization;
    std::string failed;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"https://org.example.com/", "data:text/html,redirected", {"https://org.example.com/"}},
      {"https://org.example.com/", "https://elsewhere.example:6000/", {"https://org.example.com/"}},
      {"https://org.example.com/", "larkmoor://localhost/index.html?view=folders", {"https://org.example.com/"}},
      {"https://org.example.com/", "not a url", {"https://org.example.com/"}},
      {"https://org.example.com/", "https://org.example.com/projects", {}},
      {std::nullopt, "https://elsewhere.example/", {"larkmoor://localhost/index.html?view=connect"}},
  };
  RecordingBrowser browser;
  for (const auto& c : cases) {
    desktop->origin_slot.set(c.organization ? std::optional(url(*c.organization)) : std::nullopt);
    const auto before = shown().size();
    app->fire_page_load("main", c.failed, shell::LoadEvent::Failed);
    auto now = shown();
    EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), c.shown) << c.failed;
  }
  EXPECT_TRUE(browser.urls().empty()) << "a page that never showed is not handed to the system";
}

// The process of the window's pages ended: the page comes back (the app's own page it showed, or
// the organization), three times a minute at most; past that the window shows the app's own page
// that says so, and only once.
TEST_F(MainWindow, AnEndedPageProcessLoadsThePageAgainAFewTimesAMinute) {
  with_origin("https://org.example.com/");
  ASSERT_TRUE(navigate("larkmoor://localhost/index.html?view=folders"));
  app->fire_process_ended("main");
  ASSERT_TRUE(navigate("https://elsewhere.example/article"));
  app->fire_process_ended("main");
  ASSERT_TRUE(navigate("https://org.example.com/projects"));
  app->fire_process_ended("main");
  app->fire_process_ended("main");
  ASSERT_TRUE(navigate("larkmoor://localhost/index.html?view=stopped"));
  app->fire_process_ended("main");
  EXPECT_EQ(shown(), (std::vector<std::string>{"larkmoor://localhost/index.html?view=folders", "https://org.example.com/",
                                               "https://org.example.com/", "larkmoor://localhost/index.html?view=stopped"}));
}

TEST(Reloads, AtMostThreeWithinAMinute) {
  using namespace std::chrono_literals;
  lm_desktop::navigation::Reloads reloads;
  const auto t0 = lm_desktop::navigation::Reloads::Clock::time_point{} + 1h;
  EXPECT_TRUE(reloads.take(t0));
  EXPECT_TRUE(reloads.take(t0 + 1s));
  EXPECT_TRUE(reloads.take(t0 + 2s));
  EXPECT_FALSE(reloads.take(t0 + 3s));
  EXPECT_FALSE(reloads.take(t0 + 59s + 999ms));
  // A minute after the first, one more; refusals do not count.
  EXPECT_TRUE(reloads.take(t0 + 60s));
  EXPECT_FALSE(reloads.take(t0 + 60s + 1ms));
  EXPECT_TRUE(reloads.take(t0 + 61s));
  EXPECT_TRUE(reloads.take(t0 + 62s));
  EXPECT_FALSE(reloads.take(t0 + 62s));
}

TEST_F(MainWindow, FailingSystemOpenerIsWarnedAbout) {
  TempFolder empty;
  EnvVar browser("BROWSER", std::nullopt);
  EnvVar path("PATH", empty.path().string());  // no xdg-open
  LogCapture log;
  EXPECT_FALSE(navigate("mailto:someone@example.com"));
  ASSERT_TRUE(eventually([&] { return !log.with("the system did not open a link").empty(); }));
  auto warnings = log.with("the system did not open a link");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_desktop:"), std::string::npos);
  EXPECT_NE(warnings[0].find("url=mailto:someone@example.com"), std::string::npos);
}

TEST_F(MainWindow, OtherAppsAreIgnored) {
  LogCapture log;
  EXPECT_FALSE(navigate("ftp://files.example.com/x"));
  EXPECT_FALSE(navigate("ssh://host.example.com"));
  auto lines = log.with("a page asked for another app; ignored");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO lm_desktop:"), std::string::npos);
  EXPECT_NE(lines[0].find("scheme=ftp"), std::string::npos);
  EXPECT_NE(lines[1].find("scheme=ssh"), std::string::npos);
}

TEST_F(MainWindow, NewWindowsOfTheOrganizationLoadInTheMainWindow) {
  with_origin("https://org.example.com/");
  RecordingBrowser browser;
  app->fire_new_window("main", "https://org.example.com/doc/1");
  app->fire_new_window("main", "data:text/html,x");
  app->fire_new_window("main", "https://elsewhere.example/page");
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(browser.urls(), std::vector<std::string>{"https://elsewhere.example/page"});
  EXPECT_EQ(shown(), std::vector<std::string>{"https://org.example.com/doc/1"});
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MainWindow, NewWindowsWithoutOrganizationGoToTheSystem) {
  RecordingBrowser browser;
  app->fire_new_window("main", "https://org.example.com/doc/1");
  ASSERT_TRUE(browser.received(1));
  EXPECT_TRUE(shown().empty());
}

TEST_F(MainWindow, AnotherSiteStartingToLoadGoesToTheSystemAndTheOrganizationReturns) {
  with_origin("https://org.example.com/");
  RecordingBrowser browser;
  LogCapture log;
  app->fire_page_load("main", "https://elsewhere.example/article", shell::LoadEvent::Started);
  app->fire_page_load("main", "https://elsewhere.example/article", shell::LoadEvent::Finished);
  app->fire_page_load("main", "https://org.example.com/projects", shell::LoadEvent::Started);
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(browser.urls(), std::vector<std::string>{"https://elsewhere.example/article"});
  EXPECT_EQ(shown(), std::vector<std::string>{"https://org.example.com/"});
  auto loads = log.with("page load");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_NE(loads[0].find("DEBUG lm_desktop:"), std::string::npos);
  EXPECT_NE(loads[0].find("event=Started"), std::string::npos);
  EXPECT_NE(loads[1].find("event=Finished"), std::string::npos);
  EXPECT_NE(loads[0].find("url=https://elsewhere.example/article"), std::string::npos);
}

TEST_F(MainWindow, AnyWebPageWithoutOrganizationReturnsToTheConnectView) {
  RecordingBrowser browser;
  app->fire_page_load("main", "https://org.example.com/auth/login", shell::LoadEvent::Started);
  ASSERT_TRUE(browser.received(1));
  EXPECT_EQ(shown(), std::vector<std::string>{"larkmoor://localhost/index.html?view=connect"});
}

TEST_F(MainWindow, OwnPagesAndOtherSchemesLoadQuietly) {
  RecordingBrowser browser;
  app->fire_page_load("main", "larkmoor://localhost/index.html", shell::LoadEvent::Started);
  app->fire_page_load("main", "about:blank", shell::LoadEvent::Started);
  app->fire_page_load("main", "data:text/html,x", shell::LoadEvent::Started);
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(browser.urls().empty());
}

TEST_F(MainWindow, FailingOpenerStillShowsTheOrganization) {
  with_origin("https://org.example.com/");
  TempFolder empty;
  EnvVar browser("BROWSER", std::nullopt);
  EnvVar path("PATH", empty.path().string());
  LogCapture log;
  app->fire_page_load("main", "https://elsewhere.example/", shell::LoadEvent::Started);
  EXPECT_EQ(shown(), std::vector<std::string>{"https://org.example.com/"});
  ASSERT_TRUE(eventually([&] { return !log.with("the system did not open a link").empty(); }));
  EXPECT_EQ(log.with("the system did not open a link").size(), 1u);
}

TEST_F(MainWindow, TheMainThreadNeverWaitsForTheSystemOpener) {
  with_origin("https://org.example.com/");
  HangingOpener opener;
  LogCapture log;
  // Each handler returns while its opener still runs (these calls stand for the main thread).
  EXPECT_FALSE(navigate("mailto:someone@example.com"));
  app->fire_new_window("main", "https://elsewhere.example/page");
  app->fire_page_load("main", "https://another.example/", shell::LoadEvent::Started);
  ASSERT_TRUE(opener.started(3));
  // Other work of the main thread goes on meanwhile: the page load already brought the
  // organization back, and a window of the organization loads in the main window.
  app->fire_new_window("main", "https://org.example.com/doc/1");
  EXPECT_EQ(shown(), (std::vector<std::string>{"https://org.example.com/", "https://org.example.com/doc/1"}));
  auto urls = opener.started();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://another.example/", "https://elsewhere.example/page",
                                            "mailto:someone@example.com"}));
  EXPECT_TRUE(log.with("the system did not open a link").empty());

  // Their outcomes are logged as before, once they end.
  opener.end(4);
  ASSERT_TRUE(eventually([&] { return log.with("the system did not open a link").size() == 3; }));
  for (const auto& line : log.with("the system did not open a link")) {
    EXPECT_NE(line.find("WARN lm_desktop: the system did not open a link err=\"xdg-open ended with exit status 4\""),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(log.with("url=mailto:someone@example.com").size(), 1u);
}

TEST_F(MainWindow, DownloadsGetFreeNamesInTheDesktopsDownloadFolder) {
  TempFolder home;
  // The folder a French desktop names, which a new account does not have yet.
  const auto named = home.path() / "T\xC3\xA9l\xC3\xA9" "chargements";
  app->set_download_folder(named);
  // The handler resolves the folder when it is made: a later change of the desktop's folder
  // does not move the downloads of this window.
  auto handlers = lm_desktop::window(app);
  app->set_download_folder(home.path() / "Elsewhere");
  for (const char* expected : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    shell::DownloadEvent event = shell::DownloadRequested{"https://org.example.com/r", "/tmp/elsewhere/report.pdf"};
    ASSERT_TRUE(handlers.download(event));
    const auto& chosen = std::get<shell::DownloadRequested>(event).destination;
    EXPECT_EQ(chosen, named / expected);
    EXPECT_TRUE(std::filesystem::is_directory(named)) << "the folder is made for the first download";
    std::ofstream(chosen) << "pdf";
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Elsewhere"));
}

TEST_F(MainWindow, DownloadsWithoutADownloadFolderAreRefused) {
  app->set_download_folder(std::nullopt);  // no home folder
  auto handler = lm_desktop::on_download(app);
  shell::DownloadEvent event = shell::DownloadRequested{"https://org.example.com/r", "report.pdf"};
  EXPECT_FALSE(handler(event));
}

TEST_F(MainWindow, FailedDownloadsAreWarnedAbout) {
  LogCapture log;
  shell::DownloadEvent ok = shell::DownloadFinished{"https://org.example.com/good", "/x/good", true};
  shell::DownloadEvent bad = shell::DownloadFinished{"https://org.example.com/bad", "/x/bad", false};
  app->fire_download("main", ok);
  app->fire_download("main", bad);
  auto warnings = log.with("a download failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("url=https://org.example.com/bad"), std::string::npos);
}

}  // namespace
