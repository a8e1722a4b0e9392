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

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/child.hpp"
#include "support/fd.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace lm_local {
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

using support::Fd;

constexpr std::string_view target = "lm_local::sidecar";
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::error_code last_error() { return {errno, std::system_category()}; }

// Through the system calls: this C library's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

struct Pipe {
  Fd read;
  Fd write;
};

support::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::Err(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Every harness process this process started and has not collected yet: what the app's exit must
// end, since no task stops them after it. Never destroyed, so it serves until the last moment.
class Live {
 public:
  static Live& get() {
    static Live* live = new Live;
    return *live;
  }

  // Starts the child and records it in one step, so that an exit of the app in between still
  // finds it; refused once the app is exiting.
  support::Result<pid_t, std::error_code> start(const support::child::Launch& launch) {
    std::lock_guard lock(mutex_);
    if (closed_) return support::Err(std::make_error_code(std::errc::operation_canceled));
    auto started = support::child::start(launch);
    if (started) pids_.push_back(*started);
    return started;
  }

  // Before the process is collected, after which its id may name another.
  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
  }

  void end_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);  // in case it left its group
      ::kill(-pid, SIGKILL);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool closed_ = false;
};

// A started child process, the leader of its own process group. Whenever it ends, by itself or
// killed, what is left of its group is killed before the child is collected: until then its id
// cannot name another process or group. Releasing it while it has not been collected kills the
// child and its group and collects the child, so that neither a running harness, nor the tools it
// started, nor a zombie outlives its owner.
class Process {
 public:
  Process(pid_t pid, asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
  Process& operator=(Process&&) = delete;
  ~Process() {
    if (pid_ <= 0) return;
    kill();
    (void)collect();
  }

  // Completes once the process has ended: its pidfd is readable and the system says so (the
  // reactor may report readiness that is not there), or the wait failed.
  asio::awaitable<boost::system::error_code> ended() {
    for (;;) {
      auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, as_tuple_awaitable);
      if (ec || has_ended()) co_return ec;
    }
  }

  // The harness through the pidfd, in case it left its group, and the group it leads.
  void kill() {
    if (pid_ <= 0) return;
    pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
    end_group();
  }

  // Whether the process has ended, without collecting it.
  bool has_ended() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // When the system cannot tell, the process is taken as ended: collecting it then says why.
    return rc != 0 || info.si_pid != 0;
  }

  // Kills what is in the group the harness leads, the harness too if it is still in it.
  void end_group() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  // Ends what is left of the group and collects the ended process: its wait status, or why it
  // could not be waited for. Either way its id is not used again.
  support::Result<int, std::error_code> collect() {
    end_group();
    Live::get().forget(pid_);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    if (got < 0) return support::Err(last_error());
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
  auto started = Live::get().start(launch);
  if (!started) return support::Err(started.error());
  const pid_t pid = *started;

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    auto error = last_error();
    // Without a pidfd there is no process handle; the kill and the collection happen here.
    ::kill(-pid, SIGKILL);
    Live::get().forget(pid);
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

constexpr std::size_t read_size = 64 * 1024;
// What is still read once the harness has ended: the pipe's contents at that moment, not what a
// tool outside the group may go on writing.
constexpr std::size_t drain_limit = 1 << 20;

struct Line {
  std::string text;
  bool cut = false;  // longer than sidecar::line_limit: only its first part is here
};

// Lines of the harness's standard output: split at line feeds, a carriage return before one
// removed, as the bytes came. A line is held up to sidecar::line_limit bytes, whatever the harness
// prints: the reader keeps one read's bytes and the line being gathered, nothing more, and a cut
// line's bytes leave with it.
class LineReader {
 public:
  explicit LineReader(asio::posix::stream_descriptor output) : output_(std::move(output)), chunk_(read_size) {}

  // The next line among the bytes read so far, and at the end of the output the last one without
  // a line feed; none when more must be read first. A line over the limit comes as soon as it
  // passes the limit; the rest of it is dropped as it is read.
  std::optional<Line> take() {
    while (start_ < end_) {
      const char* from = chunk_.data() + start_;
      const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      const std::size_t n = feed ? static_cast<std::size_t>(feed - from) : end_ - start_;
      start_ += n + (feed ? 1 : 0);
      if (skipping_) {
        skipping_ = !feed;
        continue;
      }
      // One byte more than a line may hold, for a carriage return before the line feed.
      const std::size_t room = sidecar::line_limit + 1 - pending_.size();
      if (n > room) {
        pending_.append(from, room);
        skipping_ = !feed;
        return cut();
      }
      pending_.append(from, n);
      if (feed) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        return whole();
      }
    }
    if (ended_ && !pending_.empty()) return whole();
    return std::nullopt;
  }

  // Whether the output has ended; once take() answers none, every line has been taken.
  bool ended() const { return ended_; }

  // Waits for bytes and reads them; only once take() has answered none. An error, or the end of
  // the output (then ended()).
  asio::awaitable<std::error_code> read() {
    auto [ec, n] = co_await output_.async_read_some(asio::buffer(chunk_), as_tuple_awaitable);
    start_ = 0;
    end_ = n;
    if (ec == asio::error::eof) ended_ = true;
    co_return ec && ec != asio::error::eof ? std::error_code(ec) : std::error_code();
  }

  // Once the harness has ended: reads what the pipe holds without waiting, one read's worth at a
  // time and drain_limit bytes in all; only once take() has answered none. The bytes read: 0 when
  // the pipe holds nothing now, the output has ended or the limit is reached.
  support::Result<std::size_t, std::error_code> read_left() {
    if (drained_ >= drain_limit) return std::size_t{0};
    boost::system::error_code ec;
    output_.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : output_.read_some(asio::buffer(chunk_), ec);
    start_ = 0;
    end_ = n;
    drained_ += n;
    if (ec == asio::error::eof) ended_ = true;
    if (ec == asio::error::eof || ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
    if (ec) return support::Err(std::error_code(ec));
    return n;
  }

 private:
  Line whole() {
    if (pending_.size() > sidecar::line_limit) return cut();
    return Line{std::exchange(pending_, {}), false};
  }

  // The first line_limit bytes of the line held, less a character the limit would split.
  Line cut() {
    std::size_t at = sidecar::line_limit;
    for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(pending_[at]) & 0xc0) == 0x80; ++back) --at;
    pending_.resize(at);
    return Line{std::exchange(pending_, {}), true};
  }

  asio::posix::stream_descriptor output_;
  std::vector<char> chunk_;  // the last read's bytes; [start_, end_) not yet split into lines
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string pending_;      // the start of a line whose line feed has not come yet
  bool skipping_ = false;    // dropping the rest of a cut line, up to its line feed
  bool ended_ = false;
  std::size_t drained_ = 0;  // read by read_left()
};

// Once the harness runs, a line that is not UTF-8 is logged as well as it reads and the reading
// goes on: ending it would close the pipe and end the harness at its next write.
void log_output(const Line& line) {
  if (support::log::enabled(target, support::log::Level::Debug)) support::log::debug(target, support::utf8::lossy(line.text));
}

// Takes and logs the lines of what the pipe holds once the harness has ended.
void drain(LineReader& reader) {
  for (;;) {
    while (auto line = reader.take()) log_output(*line);
    if (reader.ended()) return;
    auto got = reader.read_left();
    if (!got || (*got == 0 && !reader.ended())) return;
  }
}

asio::awaitable<void> log_to_end(LineReader& reader) {
  for (;;) {
    while (auto line = reader.take()) log_output(*line);
    if (reader.ended()) co_return;
    if (co_await reader.read()) co_return;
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

// The output task: the harness's output after its ready line, line by line at debug level, until
// the output ends or the harness does. Then only what the pipe holds is read, so that a tool
// outside the harness's group that keeps the pipe open holds neither the task nor the pipe. It
// ends without a log entry, at the first read error too.
asio::awaitable<void> pass_output(LineReader reader, std::shared_ptr<sidecar::Exited::State> exited) {
  auto first = co_await (log_to_end(reader) || wait_on(std::move(exited)));
  if (first.index() == 1) drain(reader);
}

// Waits for the end of the process or for the stop request, whichever comes first.
asio::awaitable<void> watch(Process process, std::shared_ptr<sidecar::StopRequest::State> stop, ExitedWriter flag) {
  auto first = co_await (process.ended() || stop->channel.async_receive(as_tuple_awaitable));
  if (first.index() == 0) {
    auto ec = std::get<0>(first);
    auto status = ec ? support::Result<int, std::error_code>(support::Err(std::error_code(ec))) : process.collect();
    if (status) {
      support::log::info(target, "the harness ended", {{"status", describe(*status)}});
    } else {
      support::log::warn(target, "the harness could not be waited for", {{"err", status.error().message()}});
    }
  } else {
    process.kill();
    co_await process.ended();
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
  // On a strand: the waits raced below, and the harness's two tasks, never run on two threads at
  // once, so a wait that lost is cancelled while it stands still.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return *co_await asio::co_spawn(strand, start_here(std::move(config), ready_limit), asio::use_awaitable);
}

asio::awaitable<std::optional<support::Result<Sidecar, SidecarError>>> Sidecar::start_here(SidecarConfig config,
                                                                                           Duration ready_limit) {
  using R = support::Result<Sidecar, SidecarError>;
  auto fail = [](auto variant) { return std::optional<R>(support::Err(SidecarError{std::move(variant)})); };
  auto exec = co_await asio::this_coro::executor;
  ignore_broken_pipes();

  std::error_code made;
  fs::create_directories(config.home, made);
  if (made) co_return fail(SidecarError::Start{made});

  auto started = spawn(exec, config);
  if (!started) co_return fail(SidecarError::Start{started.error()});
  // From here on every return releases `child`, which kills the process and its group.
  Child child = std::move(*started);

  std::string token_line = config.token + "\n";
  auto [written, n] = co_await asio::async_write(child.input, asio::buffer(token_line), as_tuple_awaitable);
  (void)n;
  if (written == asio::error::broken_pipe) co_return fail(SidecarError::Exited{});
  if (written) co_return fail(SidecarError::Start{std::error_code(written)});

  LineReader reader(std::move(child.output));
  asio::steady_timer deadline(exec, ready_limit);
  // Once the harness has ended, only what the pipe holds is read: a tool it started may keep the
  // pipe open, but the start does not wait for it.
  bool ended = false;
  for (;;) {
    while (auto line = reader.take()) {
      if (!support::utf8::valid(line->text))
        co_return fail(SidecarError::Start{std::make_error_code(std::errc::illegal_byte_sequence)});
      std::string_view text = line->text;
      if (line->cut || !text.starts_with(sidecar::ready_prefix)) {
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
      asio::co_spawn(exec, pass_output(std::move(reader), exited), asio::detached);
      asio::co_spawn(exec, watch(std::move(child.process), stop, ExitedWriter(exited)), asio::detached);
      co_return R(Sidecar(std::move(child.input), std::move(*window), sidecar::StopRequest(stop),
                          sidecar::Exited(exited)));
    }
    if (reader.ended()) co_return fail(SidecarError::Exited{});

    if (ended) {
      auto got = reader.read_left();
      if (!got) co_return fail(SidecarError::Start{got.error()});
      if (*got == 0 && !reader.ended()) co_return fail(SidecarError::Exited{});
      continue;
    }
    auto next = co_await (reader.read() || deadline.async_wait(as_tuple_awaitable) || child.process.ended());
    switch (next.index()) {
      case 0:
        if (auto error = std::get<0>(next)) co_return fail(SidecarError::Start{error});
        break;
      case 1:
        co_return fail(SidecarError::NotReady{ready_limit});
      default:
        ended = true;
        child.process.end_group();
        break;
    }
  }
}

asio::awaitable<void> Sidecar::stop(Sidecar harness) { return stop_within(std::move(harness), sidecar::stop_limit); }

asio::awaitable<void> Sidecar::stop_within(Sidecar harness, Duration limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, stop_here(std::move(harness), limit), asio::use_awaitable);
}

asio::awaitable<void> Sidecar::stop_here(Sidecar harness, Duration limit) {
  harness.stdin_.reset();  // the harness's request to finish
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (harness.exited_.wait() || timer.async_wait(as_tuple_awaitable));
  if (first.index() == 1) {
    if (harness.stop_signal_) {
      harness.stop_signal_->send();
      harness.stop_signal_.reset();
    }
    co_await harness.exited_.wait();
  }
}

namespace sidecar {

void end_all() { Live::get().end_all(); }

}  // namespace sidecar

}  // namespace lm_local
