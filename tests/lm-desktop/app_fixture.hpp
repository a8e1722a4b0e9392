#pragma once
// The app's state on a fake shell: a runtime and a Desktop in the shell's managed state, the
// main window optionally created, and helpers to read what the shell was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "lm_desktop/desktop.hpp"
#include "shell/fake_shell.hpp"
#include "support/runtime.hpp"

namespace testing_helpers {

inline support::Url url(std::string_view text) {
  auto parsed = support::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    app->manage(runtime);
    desktop->app = app;
    app->manage(desktop);
  }
  ~AppFixture() override {
    runtime->stop();
    // Tasks still queued hold the shell; let them finish on this thread.
    runtime->context().restart();
    runtime->context().poll();
    desktop->app.reset();  // the shell holds the state and the state the shell: part them
  }

  void with_main_window() {
    shell::WindowOptions options;
    options.label = "main";
    options.url = "index.html";
    ASSERT_TRUE(app->create_window(options));
  }
  // Runs a task on the app's runtime and waits for its value.
  template <typename T>
  T wait(support::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    auto keep = [](support::asio::awaitable<T> t, std::promise<T>& p) -> support::asio::awaitable<void> {
      p.set_value(co_await std::move(t));
    };
    support::spawn(runtime->executor(), keep(std::move(task), promise), "test", "wait");
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a task did not finish";
      std::abort();  // the task still refers to the promise on this stack
    }
    return future.get();
  }

  void with_origin(std::string_view origin) { desktop->origin_slot.set(url(origin)); }

  // Every address the main window was sent to, in order.
  std::vector<std::string> shown() const {
    auto w = app->window("main");
    return w ? w->navigations : std::vector<std::string>{};
  }

  std::shared_ptr<support::Runtime> runtime = std::make_shared<support::Runtime>(2);
  std::shared_ptr<shell::FakeShell> app = std::make_shared<shell::FakeShell>();
  std::shared_ptr<lm_desktop::Desktop> desktop = std::make_shared<lm_desktop::Desktop>();
};

}  // namespace testing_helpers
