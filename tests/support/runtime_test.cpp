#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <functional>
#include <future>
#include <memory>
#include <thread>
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

TEST(Runtime, MainThreadHandOverRunsInTheMainLoop) {
  support::Runtime runtime(2);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran_in_main{false};
  std::promise<std::pair<int, bool>> result;
  // The hand-over is asked for before the loop runs: it must wait for the loop, not run on the
  // runtime thread that asked.
  std::promise<void> asked;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        asked.set_value();
        int v = co_await support::on_main([&] {
          ran_in_main = std::this_thread::get_id() == main_thread;
          return 7;
        });
        result.set_value({v, on_runtime_thread(runtime.context())});
        co_await support::on_main([&] { g_main_loop_quit(loop); });
      },
      asio::detached);
  asked.get_future().get();
  std::this_thread::sleep_for(20ms);
  // A bound, so that a hand-over that skipped the loop fails the test instead of hanging it.
  guint bound = g_timeout_add(5000, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_CONTINUE; }, loop);
  g_main_loop_run(loop);
  g_source_remove(bound);
  g_main_loop_unref(loop);
  auto answered = result.get_future();
  ASSERT_EQ(answered.wait_for(1s), std::future_status::ready);
  auto [value, back_on_runtime] = answered.get();
  EXPECT_TRUE(ran_in_main);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(back_on_runtime);
}

// The runtime's teardown: its blocking calls finish before it goes, and whatever another thread
// hands back afterwards touches nothing of it (AddressSanitizer watches both).
TEST(Runtime, GoingAwayWaitsForItsBlockingCalls) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto runtime = std::make_unique<support::Runtime>(1);
  asio::co_spawn(
      runtime->executor(),
      [](std::promise<void>& call_entered, std::shared_future<void> call_released, std::atomic<bool>& call_finished) -> asio::awaitable<void> {
        co_await support::on_blocking([&] {
          call_entered.set_value();
          call_released.wait();
          call_finished = true;
        });
      }(entered, release.get_future().share(), finished),
      asio::detached);
  entered.get_future().wait();
  auto gone = std::async(std::launch::async, [&] { runtime.reset(); });
  // Still waiting for the call it started (a slow machine can only make this pass, never fail).
  EXPECT_EQ(gone.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  gone.get();
  EXPECT_TRUE(finished);
}

TEST(Runtime, HandBackAfterTheRuntimeIsGoneTouchesNothing) {
  std::function<void(int)> done;  // the library's callback, kept past the runtime
  std::atomic<bool> resumed{false};
  {
    support::Runtime runtime(1);
    std::promise<void> started;
    asio::co_spawn(
        runtime.executor(),
        [](std::function<void(int)>& keep, std::promise<void>& handed_out, std::atomic<bool>& went_on) -> asio::awaitable<void> {
          co_await support::from_callback<int>([&](auto callback) {
            keep = std::move(callback);
            handed_out.set_value();
          });
          went_on = true;
        }(done, started, resumed),
        asio::detached);
    started.get_future().wait();
  }
  std::thread([&] { done(1); }).join();
  done = nullptr;
  EXPECT_FALSE(resumed);
}

TEST(Runtime, PendingHandBacksKeepAPlainContextRunning) {
  // A context run without a work guard of its own returns from run() only once the hand-back came.
  asio::io_context context;
  std::thread answering;
  int value = 0;
  asio::co_spawn(
      context,
      [](std::thread& answerer, int& result) -> asio::awaitable<void> {
        result = co_await support::from_callback<int>([&](auto callback) {
          answerer = std::thread([callback] {
            std::this_thread::sleep_for(20ms);
            callback(5);
          });
        });
      }(answering, value),
      asio::detached);
  context.run();
  answering.join();
  EXPECT_EQ(value, 5);
}

TEST(UsableCpus, QuotaTextsOfCpuMax) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},   // a fraction of a CPU still needs a thread: rounded up
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"400000 100000", 4},     // no line end
      {"800000 200000\n", 4},
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-100000 100000\n", std::nullopt},
      {"1.5 1\n", std::nullopt},
      {"max\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(support::cpus::of_quota(c.text), c.cpus) << '"' << c.text << '"';
}

// A cgroup v2 hierarchy in a scratch folder: the quota is the tightest on the way to the root.
TEST(UsableCpus, QuotaOfTheProcessCgroupAndItsParents) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("larkmoor-cgroup-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path under the root -> cpu.max text
    std::string self;
    bool mounted;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"no quota anywhere", {{"/app/cpu.max", "max 100000\n"}}, "0::/app\n", true, std::nullopt},
      {"own quota", {{"/app/cpu.max", "300000 100000\n"}}, "0::/app\n", true, 3},
      {"parent tighter", {{"/user/cpu.max", "100000 100000\n"}, {"/user/app/cpu.max", "max 100000\n"}},
       "0::/user/app\n", true, 1},
      {"child tighter", {{"/user/cpu.max", "600000 100000\n"}, {"/user/app/cpu.max", "250000 100000\n"}},
       "0::/user/app\n", true, 3},
      {"at the root of a namespace", {{"/cpu.max", "200000 100000\n"}}, "0::/\n", true, 2},
      {"v1 lines ignored", {{"/app/cpu.max", "200000 100000\n"}}, "4:memory:/other\n1:cpu:/\n0::/app\n", true, 2},
      {"only v1", {{"/app/cpu.max", "200000 100000\n"}}, "4:memory:/app\n1:cpu:/app\n", true, std::nullopt},
      {"no v2 mount", {{"/app/cpu.max", "200000 100000\n"}}, "0::/app\n", false, std::nullopt},
      {"cgroup not under the mount", {}, "0::/elsewhere\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [path, text] : c.files) {
      fs::create_directories(fs::path(root.string() + path).parent_path());
      std::ofstream(root.string() + path) << text;
    }
    const std::string mounts = "proc /proc proc rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n" +
                               (c.mounted ? "cgroup2 " + root.string() + " cgroup2 rw,relatime 0 0\n" : std::string());
    EXPECT_EQ(support::cpus::quota(mounts, c.self), c.cpus) << c.name;
  }
  fs::remove_all(root);
}

TEST(UsableCpus, QuotaLowersTheAffinityAndNeverGoesBelowOne) {
  EXPECT_EQ(support::cpus::usable(8, std::nullopt), 8u);
  EXPECT_EQ(support::cpus::usable(8, 2), 2u);
  EXPECT_EQ(support::cpus::usable(2, 8), 2u);
  EXPECT_EQ(support::cpus::usable(4, 0), 1u);
  EXPECT_GE(support::cpus::usable(0, std::nullopt), 1u);  // no mask: whatever the machine says
}

// On a thread confined to one CPU (affinity is per thread, and threads inherit it), the process may
// use one CPU, and a runtime started there runs one thread.
TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::size_t seen = 0, threads = 0, runtime_threads = 0;
  std::thread confined([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = support::usable_cpus();
    threads = support::Runtime::default_threads();
    support::Runtime runtime;
    runtime_threads = runtime.threads();
  });
  confined.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(runtime_threads, 1u);
  EXPECT_LE(support::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

TEST(AsyncMutex, WaitersGetTheLockInOrderWithoutBlockingThreads) {
  // One runtime thread: if a waiter blocked it, the holder could never release the lock.
  support::AsyncMutex mutex;
  std::vector<int> order;
  support::Runtime runtime(1);  // joined first, before what its tasks touch goes away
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

TEST(AsyncMutex, ExcludesAcrossRuntimeThreads) {
  support::AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int counter = 0;  // guarded by the mutex only
  std::vector<std::future<void>> done;
  // Declared last, so its threads are joined before what the tasks touch goes away: a future is
  // ready a moment before its task has let go of the lock.
  support::Runtime runtime(4);
  for (int i = 0; i < 200; ++i) {
    done.push_back(asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlapped = true;
          int seen = counter;
          // Give the other threads a chance to get in while the lock is held across a wait.
          co_await support::on_blocking([] {});
          counter = seen + 1;
          inside.fetch_sub(1);
        },
        asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 200);
}

asio::awaitable<void> fails() {
  throw std::runtime_error("the harness vanished");
  co_return;
}

TEST(Spawn, EscapedExceptionIsLogged) {
  std::vector<std::string> lines;
  support::log::install({*support::log::Filter::parse("lm_local=error"), support::log::Colour::Off});
  support::log::capture_into(&lines);
  asio::io_context context;  // run here, so the completion handler has run when run() returns
  support::spawn(context.get_executor(), fails(), "lm_local::sidecar", "supervisor");
  context.run();
  support::log::capture_into(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lm_local::sidecar: a task ended with an exception task=supervisor"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("the harness vanished"), std::string::npos);
}

}  // namespace
