#include "support/runtime.hpp"

#include <algorithm>

#include <glib.h>

#include "support/log.hpp"

namespace support {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

namespace detail {

void invoke_on_main(asio::any_completion_handler<void()> call) {
  // An idle source on the default context rather than g_main_context_invoke: invoke runs the
  // function at once on the calling thread whenever that thread can acquire the context (before
  // the main loop runs, for instance), and GTK must only ever be called from the main thread.
  auto* boxed = new asio::any_completion_handler<void()>(std::move(call));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<asio::any_completion_handler<void()>*>(data);
        std::move (*c)();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<asio::any_completion_handler<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace detail

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard l(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock l(mutex_);
        if (!locked_) {
          // Released between the fast path and here: take it and resume at once.
          locked_ = true;
          l.unlock();
          detail::resume(std::move(handler));
          return;
        }
        auto ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
  // The lock was handed over by unlock(); it stayed taken in between.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock l(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  // Hand the lock over directly, so a newcomer cannot overtake the first waiter.
  asio::post(next.executor, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
}

void LogEscaped::operator()(std::exception_ptr error) const {
  if (!error) return;
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  log::error(target, "a task ended with an exception", {{"task", task}, {"err", text}});
}

}  // namespace support
