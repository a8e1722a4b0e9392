#pragma once
// The runtime: one io_context run by one thread per core, where every task of the app runs as a
// coroutine. Beside it the blocking pool, for calls that block a thread (keychain, cookie store,
// folder picker), and the hand-over to the GLib main context, where GTK and WebKit must be called.
//
//   support::Runtime runtime;                        // threads start here
//   support::spawn(runtime.executor(), task(), "lm_desktop", "restore");
//   ...inside a task:
//   auto secret = co_await support::on_blocking([&] { return keychain.get(origin); });
//   auto cookies = co_await support::on_main([&] { return window.cookies(); });
//   auto guard = co_await slot_lock.lock();          // AsyncMutex, fair, no thread blocked
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

namespace asio = boost::asio;

// The multi-threaded runtime. Destroying it stops the context and joins its threads.
class Runtime {
 public:
  // threads 0: one per core (at least one).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t threads() const { return threads_.size(); }

  // Stops the context (pending tasks are not run any further) and waits for its threads.
  void stop();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide blocking pool, created on first use and never torn down (a call stuck in a
// library must not hold up the exit).
asio::thread_pool& blocking_pool();

namespace detail {

// Runs fn, keeping its value or its exception.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  template <typename F>
  void run(F& fn) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

// Hands a finished wait back to the executor of the waiting coroutine.
template <typename Handler>
void resume(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, std::move(handler));
}

// Calls `call` from the GLib default main context's loop (the main thread), never directly.
void invoke_on_main(asio::any_completion_handler<void()> call);

}  // namespace detail

// Awaits an API that answers through a callback: start(done) begins the call, and the first
// done(value), from any thread, resumes the waiting coroutine on its own executor with the value
// (later calls are ignored). The waiting task's executor is kept busy meanwhile.
template <typename T, typename Start>
asio::awaitable<T> from_callback(Start start) {
  struct Answer {
    std::mutex mutex;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
        struct Waiting {
          std::optional<Handler> handler;
          std::optional<Work> work;  // the waiting task's context stays up meanwhile
        };
        auto waiting = std::make_shared<Waiting>();
        waiting->work.emplace(asio::get_associated_executor(handler));
        waiting->handler.emplace(std::move(handler));
        start([answer, waiting](T result) {
          std::optional<Handler> resume_with;
          {
            std::lock_guard lock(answer->mutex);
            if (!waiting->handler) return;
            answer->value.emplace(std::move(result));
            resume_with.emplace(std::move(*waiting->handler));
            waiting->handler.reset();
          }
          detail::resume(std::move(*resume_with));
          waiting->work.reset();
        });
      },
      asio::use_awaitable);
  co_return std::move(*answer->value);
}

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor with fn's
// result. An exception of fn is rethrown in the caller.
template <typename F, typename T = std::invoke_result_t<F&>>
asio::awaitable<T> on_blocking(F fn) {
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [&, handler = std::move(handler), work = std::move(work)]() mutable {
          outcome.run(fn);
          detail::resume(std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return outcome.take();
}

// Runs fn on the main thread (a source on the GLib default main context, run by its loop) and
// resumes the calling coroutine on its own executor with fn's result. fn waits for the loop when
// it is not running yet.
template <typename F, typename T = std::invoke_result_t<F&>>
asio::awaitable<T> on_main(F fn) {
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        detail::invoke_on_main([&, handler = std::move(handler), work = std::move(work)]() mutable {
          outcome.run(fn);
          detail::resume(std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return outcome.take();
}

// A fair asynchronous lock: waiters get it in the order they asked, and a waiting coroutine
// holds no thread. The guard unlocks when it is destroyed.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    bool owns() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // Takes the lock only if nobody holds it or waits for it.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> resume;
  };
  std::deque<Waiter> waiters_;
};

// Where an escaped exception of a spawned task is logged: the error "a task ended with an
// exception" with the fields `task` and `err`, under the given target.
struct LogEscaped {
  std::string target;
  std::string task;
  void operator()(std::exception_ptr error) const;
};

// Starts a task on the executor, with LogEscaped as its completion handler.
template <typename Executor>
void spawn(Executor&& ex, asio::awaitable<void> task, std::string_view target, std::string_view name) {
  asio::co_spawn(std::forward<Executor>(ex), std::move(task), LogEscaped{std::string(target), std::string(name)});
}

}  // namespace support
