#include "support/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <glib.h>

#include "support/log.hpp"

namespace support {

namespace cpus {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::size_t> number(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines of a text, without their ends.
template <typename F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The affinity mask's CPUs; a mask larger than cpu_set_t's 1024 bits is asked for in a larger set.
std::size_t in_affinity_mask() {
  for (std::size_t size = CPU_SETSIZE; size <= 1u << 16; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int got = ::sched_getaffinity(0, bytes, set);
    const std::size_t count = got == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> of_quota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpu_max.substr(0, space));
  const auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;  // "max", or not a quota at all
  return std::max<std::size_t>(1, (*quota + *period - 1) / *period);
}

std::optional<std::size_t> quota(std::string_view mounts, std::string_view self) {
  // Where the v2 hierarchy is mounted: "cgroup2 /sys/fs/cgroup cgroup2 rw,... 0 0".
  std::optional<std::string> root;
  each_line(mounts, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string device, at, type;
    if (!root && fields >> device >> at >> type && type == "cgroup2") root = at;
  });
  // The process's v2 cgroup: the line "0::/path".
  std::optional<std::string> path;
  each_line(self, [&](std::string_view line) {
    if (!path && line.starts_with("0::/")) path = std::string(line.substr(3));
  });
  if (!root || !path) return std::nullopt;
  // A quota anywhere above limits the cgroup too; the path may name a cgroup the mount does not
  // show (another namespace), which then reads as no quota.
  std::optional<std::size_t> tightest;
  std::string at = *path;
  for (;;) {
    if (auto cpus = of_quota(read_text(*root + (at == "/" ? "" : at) + "/cpu.max"))) {
      tightest = std::min(tightest.value_or(*cpus), *cpus);
    }
    if (at == "/") break;
    at.erase(at.rfind('/'));
    if (at.empty()) at = "/";
  }
  return tightest;
}

std::size_t usable(std::size_t in_mask, std::optional<std::size_t> quota) {
  std::size_t cpus = in_mask ? in_mask : std::max(1u, std::thread::hardware_concurrency());
  if (quota) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(1, cpus);
}

}  // namespace cpus

std::size_t usable_cpus() {
  return cpus::usable(cpus::in_affinity_mask(),
                      cpus::quota(cpus::read_text("/proc/self/mounts"), cpus::read_text("/proc/self/cgroup")));
}

std::size_t Runtime::default_threads() { return std::min<std::size_t>(4, usable_cpus()); }

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = default_threads();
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

// Blocking calls wait on other processes (the keychain, a dialog) rather than compute: as many
// threads as the runtime has, but never fewer than 4, so one long wait does not hold up the rest.
std::size_t blocking_threads() { return std::max<std::size_t>(4, Runtime::default_threads()); }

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
