#pragma once
// The runtime: one io_context run by a thread per usable CPU (at most 4), where every task of the
// app runs as a coroutine. Beside it the blocking pool, for calls that block a thread (keychain, cookie store,
// folder picker), and the hand-over to the GLib main context, where GTK and WebKit must be called.
//
//   support::Runtime runtime;                        // threads start here
//   support::spawn(runtime.executor(), task(), "lm_desktop", "restore");
//   ...inside a task:
//   auto secret = co_await support::on_blocking([&] { return keychain.get(origin); });
//   auto cookies = co_await support::on_main([&] { return window.cookies(); });
//   auto guard = co_await slot_lock.lock();          // AsyncMutex, fair, no thread blocked
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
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

// The CPUs this process may run on: those of its affinity mask, lowered to a cgroup v2 CPU quota
// where one is set (rounded up); at least 1.
std::size_t usable_cpus();

namespace cpus {
// The CPUs of a cgroup v2 "cpu.max" text ("150000 100000": 1.5, rounded up to 2); none for "max"
// or a text that does not parse.
std::optional<std::size_t> of_quota(std::string_view cpu_max);
// The tightest quota between the process's cgroup and the root of the cgroup v2 hierarchy.
// mounts: the text of /proc/self/mounts; self: the text of /proc/self/cgroup.
std::optional<std::size_t> quota(std::string_view mounts, std::string_view self);
// Affinity and quota together, as usable_cpus() decides.
std::size_t usable(std::size_t in_mask, std::optional<std::size_t> quota);
}  // namespace cpus

// The multi-threaded runtime. Destroying it stops the context and joins its threads.
class Runtime {
 public:
  // threads 0: default_threads().
  explicit Runtime(std::size_t threads = 0);

  // One per usable CPU, at most 4: the runtime serves one harness and the app's own few tasks;
  // more threads only cost memory and start-up time.
  static std::size_t default_threads();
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

// Hands a finished wait back to the executor of the waiting coroutine (from a runtime thread).
template <typename Handler>
void resume(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, std::move(handler));
}

// The hand-back point of one execution context. A coroutine that waits for another thread (the
// blocking pool, the HTTP client's worker, the GLib main loop, a library's callback) leaves its
// resumption here, and the other thread holds only a Ticket. When the context shuts down, the
// gate first joins the context's blocking pool, then closes: what it still keeps is destroyed while
// the context stands, and a later hand-back finds nothing. So no other thread ever touches a
// context that is gone, and none needs a work guard of its own.
class Gate {
 public:
  using Resumption = asio::any_completion_handler<void()>;

  // The gate of the context that runs the executor (made on first use).
  static std::shared_ptr<Gate> of(const asio::any_io_executor& executor);

  // Keeps a resumption until it is handed back or dropped; while anything is kept, the context
  // counts outstanding work, so its run() does not return early.
  std::uint64_t keep(asio::any_io_executor executor, Resumption resumption);
  // Posts the kept resumption to its executor; false when it is no longer kept.
  bool hand_back(std::uint64_t id);
  void drop(std::uint64_t id);
  bool open() const;

  // The context's blocking pool, made on first use and joined when the context shuts down.
  asio::thread_pool& blocking();

  // From the context's shutdown: joins the blocking pool, then closes.
  void close();

  // executor: one of the context's executors.
  explicit Gate(asio::any_io_executor executor) : executor_(std::move(executor)) {}

 private:

  mutable std::mutex mutex_;
  bool open_ = true;
  std::uint64_t next_ = 0;
  struct Kept {
    asio::any_io_executor executor;  // the waiting coroutine's
    Resumption resumption;
  };
  // Node-based: a resumption is never moved once kept (its type would let a copy wrap it).
  std::unordered_map<std::uint64_t, Kept> kept_;
  asio::any_io_executor executor_;
  std::optional<asio::any_io_executor> work_;  // a tracked executor, held while anything is kept
  std::mutex pool_mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// A kept resumption as another thread holds it: handed back at most once, dropped when destroyed
// unused. Safe to use from any thread, also after the context is gone.
class Ticket {
 public:
  Ticket() = default;
  template <typename Handler>
  explicit Ticket(Handler handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    gate_ = Gate::of(executor);
    id_ = gate_->keep(std::move(executor), Gate::Resumption(std::move(handler)));
  }
  Ticket(Ticket&& other) noexcept : gate_(std::move(other.gate_)), id_(other.id_) {}
  Ticket& operator=(Ticket&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::move(other.gate_);
      id_ = other.id_;
    }
    return *this;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { release(); }

  // Resumes the waiting coroutine on its own executor, unless its context has shut down.
  void hand_back() {
    if (auto gate = std::move(gate_)) gate->hand_back(id_);
  }
  // Whether the waiting coroutine's context still stands.
  bool live() const { return gate_ && gate_->open(); }
  Gate& gate() const { return *gate_; }

 private:
  void release() {
    if (auto gate = std::move(gate_)) gate->drop(id_);
  }
  std::shared_ptr<Gate> gate_;
  std::uint64_t id_ = 0;
};

// Calls `call` from the GLib default main context's loop (the main thread), never directly.
void invoke_on_main(asio::any_completion_handler<void()> call);

}  // namespace detail

// Awaits an API that answers through a callback: start(done) begins the call, and the first
// done(value), from any thread, resumes the waiting coroutine on its own executor with the value
// (later calls are ignored). The waiting task's context keeps counting work meanwhile.
template <typename T, typename Start>
asio::awaitable<T> from_callback(Start start) {
  auto value = std::make_shared<std::optional<T>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // Held by the callback only: a callback dropped unanswered lets the waiting task go.
        struct Waiting {
          std::mutex mutex;
          detail::Ticket ticket;
        };
        auto waiting = std::make_shared<Waiting>();
        waiting->ticket = detail::Ticket(std::move(handler));
        start([waiting, value](T result) {
          detail::Ticket ticket;
          {
            std::lock_guard lock(waiting->mutex);
            if (value->has_value()) return;
            value->emplace(std::move(result));
            ticket = std::move(waiting->ticket);
          }
          ticket.hand_back();
        });
      },
      asio::use_awaitable);
  co_return std::move(**value);
}

// Runs fn on the blocking pool of the calling coroutine's context and resumes the coroutine on its
// own executor with fn's result. An exception of fn is rethrown in the caller.
template <typename F, typename T = std::invoke_result_t<F&>>
asio::awaitable<T> on_blocking(F fn) {
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        detail::Ticket ticket(std::move(handler));
        auto& pool = ticket.gate().blocking();
        // The pool is joined before the context lets the coroutine go, so outcome and fn stand.
        asio::post(pool, [&, ticket = std::move(ticket)]() mutable {
          outcome.run(fn);
          ticket.hand_back();
        });
      },
      asio::use_awaitable);
  co_return outcome.take();
}

// Runs fn on the main thread (a source on the GLib default main context, run by its loop) and
// resumes the calling coroutine on its own executor with fn's result. fn waits for the loop when
// it is not running yet, and does not run once the coroutine's context has shut down.
template <typename F, typename T = std::invoke_result_t<F&>>
asio::awaitable<T> on_main(F fn) {
  detail::Outcome<T> outcome;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        detail::invoke_on_main([&, ticket = detail::Ticket(std::move(handler))]() mutable {
          if (!ticket.live()) return;
          outcome.run(fn);
          ticket.hand_back();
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
