// Asio's scheduler trips GCC's flow-based null-dereference check once inlined here; the warning
// is about Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "lm_local/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/child.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace lm_local {
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "lm_local::sidecar";
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::error_code last_error() { return {errno, std::system_category()}; }

// Through the system calls: this C library's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

support::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::Err(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Kills the harness's process group: the harness and every tool it started that stayed in it. Only
// while the harness is not yet collected: until then its id cannot name another process or group.
void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

// A started child process, the leader of its own process group. Releasing it while it has not
// been collected kills the group and collects the child, so that neither a running harness, nor
// the tools it started, nor a zombie outlives its owner.
class Process {
 public:
  Process(pid_t pid, asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
  Process& operator=(Process&&) = delete;
  ~Process() {
    if (pid_ <= 0) return;
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Readable once the process has ended.
  asio::posix::stream_descriptor& pidfd() { return pidfd_; }

  // The harness through the pidfd, in case it left its group, and the group it leads.
  void kill() {
    if (pid_ <= 0) return;
    pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
    kill_group(pid_);
  }

  // Collects the ended process: its wait status, or why it could not be waited for.
  support::Result<int, std::error_code> collect() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return support::Err(last_error());
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
};

struct Child {
  Process process;
  asio::posix::stream_descriptor input;
  asio::posix::stream_descriptor output;
};

// The exit status as the shell would word it.
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(status);
}

// A write into a pipe whose reader is gone must come back as an error, not end the app.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::vector<std::string> environment(const SidecarConfig& config) {
  std::vector<std::pair<std::string, std::string>> set{
      {"LARKMOOR_DESKTOP_API", config.api.href()},
      {"LARKMOOR_GATEWAY_URL", config.gateway.href()},
      {"ZUL_HOME", config.home.native()},
      {"ZUL_TELEMETRY_DISABLED", "1"},
  };
  if (!config.model_classes.empty()) {
    std::string joined;
    for (const auto& name : config.model_classes) {
      if (!joined.empty()) joined += ',';
      joined += name;
    }
    set.emplace_back("LARKMOOR_MODEL_CLASSES", std::move(joined));
  }
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

support::Result<Child, std::error_code> spawn(const asio::any_io_executor& exec, const SidecarConfig& config) {
  auto input = make_pipe();
  if (!input) return support::Err(input.error());
  auto output = make_pipe();
  if (!output) return support::Err(output.error());

  support::child::Launch launch;
  launch.program = config.program;
  launch.args = sidecar::entry(config.dir);
  launch.environment = environment(config);
  launch.dir = config.dir;
  launch.in = support::child::Stream::from(input->read.get());
  launch.out = support::child::Stream::from(output->write.get());
  // Its own process group, so that the kill reaches the tools it started too.
  launch.own_group = true;
  auto started = support::child::start(launch);
  if (!started) return support::Err(started.error());
  const pid_t pid = *started;

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    auto error = last_error();
    kill_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return support::Err(error);
  }
  // The child's ends close when `input` and `output` go out of scope.
  return Child{Process(pid, asio::posix::stream_descriptor(exec, pidfd)),
               asio::posix::stream_descriptor(exec, input->write.release()),
               asio::posix::stream_descriptor(exec, output->read.release())};
}

// Lines of the harness's standard output: split at line feeds, a carriage return before one
// removed, any length, as the bytes came.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor output) : output_(std::move(output)) {}

  // The next line, or none at the end of the output.
  asio::awaitable<support::Result<std::optional<std::string>, std::error_code>> next() {
    for (;;) {
      auto feed = buffer_.find('\n', searched_);
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        searched_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      searched_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) co_return std::optional<std::string>();
        std::string line = std::exchange(buffer_, {});
        searched_ = 0;
        co_return std::optional<std::string>(std::move(line));
      }
      std::array<char, 4096> chunk;
      auto [ec, n] = co_await output_.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
      buffer_.append(chunk.data(), n);
      if (ec == asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        co_return support::Err(std::error_code(ec));
      }
    }
  }

 private:
  asio::posix::stream_descriptor output_;
  std::string buffer_;
  std::size_t searched_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
};

// Once the harness runs, a line that is not UTF-8 is logged as well as it reads and the reading
// goes on: ending it would close the pipe and end the harness at its next write.
asio::awaitable<void> pass_output(LineReader reader) {
  for (;;) {
    auto line = co_await reader.next();
    if (!line || !*line) co_return;
    support::log::debug(target, support::utf8::lossy(**line));
  }
}

}  // namespace

// The exited flag: one writer (the waiter task), any number of waiting readers.
struct sidecar::Exited::State {
  std::mutex mutex;
  bool set = false;
  bool closed = false;  // the writer is gone
  std::vector<std::weak_ptr<Channel>> waiters;

  void finish(bool value) {
    std::vector<std::weak_ptr<Channel>> woken;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      set = value;
      closed = true;
      woken.swap(waiters);
    }
    for (auto& w : woken)
      if (auto channel = w.lock()) channel->try_send(boost::system::error_code{});
  }
};

struct sidecar::StopRequest::State {
  explicit State(const asio::any_io_executor& exec) : channel(exec, 1) {}
  Channel channel;
};

namespace {

// The waiter task's end of the exited flag; released without being set, it still wakes everyone.
class ExitedWriter {
 public:
  explicit ExitedWriter(std::shared_ptr<sidecar::Exited::State> state) : state_(std::move(state)) {}
  ExitedWriter(ExitedWriter&&) noexcept = default;
  ExitedWriter& operator=(ExitedWriter&&) = delete;
  ~ExitedWriter() {
    if (state_) state_->finish(false);
  }
  void set() { std::exchange(state_, nullptr)->finish(true); }

 private:
  std::shared_ptr<sidecar::Exited::State> state_;
};

asio::awaitable<void> wait_on(std::shared_ptr<sidecar::Exited::State> state) {
  auto exec = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(exec, 1);
  bool done = false;
  {
    std::lock_guard lock(state->mutex);
    done = state->closed;
    if (!done) {
      std::erase_if(state->waiters, [](const auto& w) { return w.expired(); });
      state->waiters.push_back(channel);
    }
  }
  if (!done) co_await channel->async_receive(as_tuple_awaitable);
}

// Waits for the end of the process or for the stop request, whichever comes first.
asio::awaitable<void> watch(Process process, std::shared_ptr<sidecar::StopRequest::State> stop, ExitedWriter flag) {
  const auto readable = asio::posix::descriptor_base::wait_read;
  auto first = co_await (process.pidfd().async_wait(readable, as_tuple_awaitable) ||
                         stop->channel.async_receive(as_tuple_awaitable));
  if (first.index() == 0) {
    auto [ec] = std::get<0>(first);
    auto status = ec ? support::Result<int, std::error_code>(support::Err(std::error_code(ec))) : process.collect();
    if (status) {
      support::log::info(target, "the harness ended", {{"status", describe(*status)}});
    } else {
      support::log::warn(target, "the harness could not be waited for", {{"err", status.error().message()}});
    }
  } else {
    process.kill();
    co_await process.pidfd().async_wait(readable, as_tuple_awaitable);
    (void)process.collect();
  }
  flag.set();
}

}  // namespace

std::string SidecarError::text() const {
  struct Visitor {
    std::string operator()(const Start& e) const { return "the harness could not be started: " + e.error.message(); }
    std::string operator()(const Exited&) const { return "the harness stopped before it was ready"; }
    std::string operator()(const NotReady& e) const {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.limit).count();
      return "the harness was not ready within " + std::to_string(seconds) + "s";
    }
    std::string operator()(const NotAnAddress& e) const {
      return "the harness printed an address that is not one: " + e.text;
    }
  };
  return std::visit(Visitor{}, value);
}

namespace sidecar {

std::vector<std::string> entry(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "dist/desktop-main.js", ec) && !ec) return {"dist/desktop-main.js"};
  return {"--import", "tsx/esm", "larkmoor/src/desktop-main.ts"};
}

bool Exited::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

asio::awaitable<void> Exited::wait() const { return wait_on(state_); }

StopRequest& StopRequest::operator=(StopRequest&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopRequest::~StopRequest() { send(); }

void StopRequest::send() {
  if (auto state = std::exchange(state_, nullptr)) state->channel.try_send(boost::system::error_code{});
}

}  // namespace sidecar

asio::awaitable<void> Sidecar::ended() const { return exited_.wait(); }

asio::awaitable<support::Result<Sidecar, SidecarError>> Sidecar::start(SidecarConfig config, Duration ready_limit) {
  using R = support::Result<Sidecar, SidecarError>;
  auto fail = [](auto variant) { return R(support::Err(SidecarError{std::move(variant)})); };
  auto exec = co_await asio::this_coro::executor;
  ignore_broken_pipes();

  std::error_code made;
  fs::create_directories(config.home, made);
  if (made) co_return fail(SidecarError::Start{made});

  auto started = spawn(exec, config);
  if (!started) co_return fail(SidecarError::Start{started.error()});
  // From here on every return releases `child`, which kills the process.
  Child child = std::move(*started);

  std::string token_line = config.token + "\n";
  auto [written, n] = co_await asio::async_write(child.input, asio::buffer(token_line), as_tuple_awaitable);
  (void)n;
  if (written == asio::error::broken_pipe) co_return fail(SidecarError::Exited{});
  if (written) co_return fail(SidecarError::Start{std::error_code(written)});

  LineReader reader(std::move(child.output));
  asio::steady_timer deadline(exec, ready_limit);
  for (;;) {
    auto next = co_await (reader.next() || deadline.async_wait(as_tuple_awaitable));
    if (next.index() == 1) co_return fail(SidecarError::NotReady{ready_limit});
    auto& line = std::get<0>(next);
    if (!line) co_return fail(SidecarError::Start{line.error()});
    if (!*line) co_return fail(SidecarError::Exited{});
    if (!support::utf8::valid(**line)) co_return fail(SidecarError::Start{std::make_error_code(std::errc::illegal_byte_sequence)});
    std::string_view text = **line;
    if (!text.starts_with(sidecar::ready_prefix)) {
      support::log::debug(target, text);
      continue;
    }
    // The first ready line decides; a bad address is not retried with a later one.
    std::string_view announced = support::utf8::trim(text.substr(sidecar::ready_prefix.size()));
    auto window = support::Url::parse(announced);
    if (!window || window->hostname() != "127.0.0.1")
      co_return fail(SidecarError::NotAnAddress{std::string(announced)});

    auto stop = std::make_shared<sidecar::StopRequest::State>(exec);
    auto exited = std::make_shared<sidecar::Exited::State>();
    asio::co_spawn(exec, pass_output(std::move(reader)), asio::detached);
    asio::co_spawn(exec, watch(std::move(child.process), stop, ExitedWriter(exited)), asio::detached);
    co_return R(Sidecar(std::move(child.input), std::move(*window), sidecar::StopRequest(stop),
                        sidecar::Exited(exited)));
  }
}

asio::awaitable<void> Sidecar::stop(Sidecar harness) { return stop_within(std::move(harness), sidecar::stop_limit); }

asio::awaitable<void> Sidecar::stop_within(Sidecar harness, Duration limit) {
  harness.stdin_.reset();  // the harness's request to finish
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec, limit);
  auto first = co_await (harness.exited_.wait() || timer.async_wait(as_tuple_awaitable));
  if (first.index() == 1) {
    if (harness.stop_signal_) {
      harness.stop_signal_->send();
      harness.stop_signal_.reset();
    }
    co_await harness.exited_.wait();
  }
}

}  // namespace lm_local
