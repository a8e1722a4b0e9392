#include "lm_desktop/stop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "app_fixture.hpp"
#include "helpers.hpp"
#include "lm_desktop/window.hpp"

using namespace testing_helpers;

namespace {

// Each case runs in a child process of its own, since SIGTERM reaches the whole process. The
// child ends with the status the fake shell was asked to exit with, as the real loop would.
class Stop : public AppFixture {
 protected:
  // Ends the child. _Exit runs no destructor, so what the child made on disk goes first.
  [[noreturn]] void leave(int status) {
    opener.reset();
    std::_Exit(status);
  }

  [[noreturn]] void stop_after(int signals) {
    support::log::install({support::log::Filter::fallback(), support::log::Colour::Off});
    app->set_hooks({.exit_notice = [] { std::fputs("exit notice\n", stderr); }});
    lm_desktop::stops_when_asked(app);
    for (int i = 0; i < signals; ++i) {
      ::kill(::getpid(), SIGTERM);
      // Wait until the app has heard this signal before sending the next.
      if (i == 0) eventually([&] { return !app->exit_requests().empty(); });
    }
    eventually([&] { return !app->exit_requests().empty(); }, std::chrono::seconds(5));
    if (signals > 1) eventually([] { return false; }, std::chrono::seconds(5));
    std::fflush(stderr);
    leave(app->exit_requests().empty() ? 99 : app->exit_requests().front());
  }

  // A system opener the child starts and never lets go: it is still running when the app stops.
  std::optional<HangingOpener> opener;
};

TEST_F(Stop, ExitsWhileTheSystemOpenerStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        opener.emplace();
        ASSERT_TRUE(app->create_window(lm_desktop::main_window_options(app, "index.html")));
        EXPECT_FALSE(app->fire_navigation("main", "mailto:someone@example.com"));
        if (!opener->started(1)) leave(98);
        stop_after(1);
      },
      ::testing::ExitedWithCode(0), "INFO lm_desktop: asked to stop\n(.|\n)*exit notice");
}

TEST_F(Stop, OnceExitsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs the test afresh, runtime included
  EXPECT_EXIT(stop_after(1), ::testing::ExitedWithCode(0),
              "INFO lm_desktop: asked to stop\n(.|\n)*exit notice");
}

TEST_F(Stop, TwiceStopsAtOnceWith143) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_after(2), ::testing::ExitedWithCode(143),
              "asked to stop\n(.|\n)*WARN lm_desktop: asked to stop again while quitting: stopping now");
}

}  // namespace
