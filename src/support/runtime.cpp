#include "support/runtime.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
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

namespace detail {

namespace {

// Where a context keeps its gate: a service, so that the context's own shutdown closes the gate
// while the context still stands.
class GateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit GateService(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<Gate> gate(const asio::any_io_executor& executor) {
    std::lock_guard l(mutex_);
    if (!gate_) gate_ = std::make_shared<Gate>(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    return gate_;
  }

  void shutdown() override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard l(mutex_);
      gate = gate_;
    }
    if (gate) gate->close();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Gate> gate_;
};

std::size_t blocking_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

std::shared_ptr<Gate> Gate::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<GateService>(context).gate(executor);
}

std::uint64_t Gate::keep(asio::any_io_executor executor, Resumption resumption) {
  std::lock_guard l(mutex_);
  if (!open_) return 0;  // dropped here: the context is shutting down
  if (kept_.empty()) work_.emplace(asio::prefer(executor_, asio::execution::outstanding_work.tracked));
  kept_.try_emplace(++next_, Kept{std::move(executor), std::move(resumption)});
  return next_;
}

bool Gate::hand_back(std::uint64_t id) {
  std::lock_guard l(mutex_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return false;
  // Posted under the lock, so the context cannot finish shutting down in between; posting never
  // runs the resumption in place.
  asio::post(it->second.executor, [resumption = std::move(it->second.resumption)]() mutable { std::move(resumption)(); });
  kept_.erase(it);
  if (kept_.empty()) work_.reset();
  return true;
}

void Gate::drop(std::uint64_t id) {
  Resumption dropped;
  std::lock_guard l(mutex_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return;
  // Destroyed under the lock too: a coroutine's resumption posts its unwinding to its executor.
  dropped = std::move(it->second.resumption);
  kept_.erase(it);
  if (kept_.empty()) work_.reset();
  dropped = Resumption();
}

bool Gate::open() const {
  std::lock_guard l(mutex_);
  return open_;
}

asio::thread_pool& Gate::blocking() {
  std::lock_guard l(pool_mutex_);
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(blocking_threads());
  return *pool_;
}

void Gate::close() {
  {
    // Whatever the pool runs finishes first, and may still hand back.
    std::lock_guard l(pool_mutex_);
    if (pool_) pool_->join();
  }
  std::unordered_map<std::uint64_t, Kept> left;
  {
    std::lock_guard l(mutex_);
    open_ = false;
    left.swap(kept_);
    work_.reset();
  }
  // Destroyed while the context stands: their unwinding goes to its queue, which it then clears.
  left.clear();
}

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
