#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>

#include "support/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a task on the runtime and waits for its end on the test thread.
template <typename T>
T run_on(support::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

bool on_runtime_thread(asio::io_context& context) { return context.get_executor().running_in_this_thread(); }

TEST(Runtime, BlockingCallRunsOnThePoolAndResumesOnTheRuntime) {
  support::Runtime runtime(2);
  auto [pool_thread, value, back_on_runtime] = run_on(runtime, [&]() -> asio::awaitable<std::tuple<bool, int, bool>> {
    bool in_pool = false;
    int v = co_await support::on_blocking([&] {
      in_pool = !on_runtime_thread(runtime.context());
      return 41 + 1;
    });
    co_return std::tuple{in_pool, v, on_runtime_thread(runtime.context())};
  }());
  EXPECT_TRUE(pool_thread);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(back_on_runtime);
}

TEST(Runtime, BlockingCallExceptionAndVoidResult) {
  support::Runtime runtime(1);
  auto message = run_on(runtime, []() -> asio::awaitable<std::string> {
    bool ran = false;
    co_await support::on_blocking([&] { ran = true; });
    if (!ran) co_return "void call did not run";
    try {
      co_await support::on_blocking([]() -> int { throw std::runtime_error("keychain locked"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(message, "keychain locked");
}

TEST(Runtime, MainThreadHandOverRunsInTheMainContext) {
  support::Runtime runtime(2);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<bool> ran_in_main{false};
  const auto main_thread = std::this_thread::get_id();
  std::promise<std::pair<int, bool>> result;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        int v = co_await support::on_main([&] {
          ran_in_main = std::this_thread::get_id() == main_thread && g_main_context_is_owner(g_main_context_default());
          return 7;
        });
        result.set_value({v, on_runtime_thread(runtime.context())});
        g_main_loop_quit(loop);
      },
      asio::detached);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  auto [value, back_on_runtime] = result.get_future().get();
  EXPECT_TRUE(ran_in_main);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(back_on_runtime);
}

TEST(AsyncMutex, WaitersGetTheLockInOrderWithoutBlockingThreads) {
  // One runtime thread: if a waiter blocked it, the holder could never release the lock.
  support::Runtime runtime(1);
  support::AsyncMutex mutex;
  std::vector<int> order;
  auto all = run_on(runtime, [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
      done.push_back(asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            order.push_back(i);
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
          },
          asio::use_future));
    }
    // Let all five queue up behind the holder.
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(order.empty());
    first.release();
    auto last = co_await mutex.lock();  // queued after the five
    co_return order;
  }());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> fails_after(std::promise<void>& started) {
  started.set_value();
  throw std::runtime_error("the harness vanished");
  co_return;
}

TEST(Spawn, EscapedExceptionIsLogged) {
  std::vector<std::string> lines;
  support::log::install({*support::log::Filter::parse("lm_local=error"), support::log::Colour::Off});
  support::log::capture_into(&lines);
  {
    support::Runtime runtime(1);
    std::promise<void> started;
    support::spawn(runtime.executor(), fails_after(started), "lm_local::sidecar", "supervisor");
    started.get_future().get();
    for (int i = 0; i < 200 && lines.empty(); ++i) std::this_thread::sleep_for(5ms);
  }
  support::log::capture_into(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lm_local::sidecar: a task ended with an exception task=supervisor"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the harness vanished"), std::string::npos);
}

}  // namespace
