// Relays browser frames of one size through the real relay program into a linked hub and reports
// throughput, the relay's processor time and its peak memory.
//
//   relay_bench records|text <frame bytes> <frames> [<frame bytes> <frames> ...]
//
// "records" frames hold many small objects (the relay's parsing and writing dominate), "text"
// frames one long string (moving bytes dominates). Each size gets a relay process of its own, so
// its peak memory belongs to that size.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <atomic>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lm_local/chrome.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* extension_id = "benchbenchbenchbenchbenchbenchbe";

// A message of exactly `size` bytes shaped like an extension's: many small records, so that the
// relay's parsing and writing is what costs, not one long string.
std::string message_of_size(std::size_t size) {
  std::string text = R"({"items":[)";
  const std::string pad_start = R"(],"pad":")";
  const std::string pad_end = R"(","type":"hello"})";
  for (int id = 0;; ++id) {
    std::string n = std::to_string(id);
    std::string record = R"({"id":)" + n + R"(,"name":"item )" + n +
                         R"(","score":1.5,"tags":["a","bc"],"url":"https://example.test/p/)" + n + "\"}";
    std::size_t comma = id == 0 ? 0 : 1;
    if (text.size() + comma + record.size() + pad_start.size() + pad_end.size() > size) break;
    if (comma) text += ',';
    text += record;
  }
  text += pad_start;
  text += std::string(size - text.size() - pad_end.size(), 'p');
  text += pad_end;
  return text;
}

// A message of exactly `size` bytes that is one long string and its type.
std::string text_of_size(std::size_t size) {
  const std::string start = R"({"text":")";
  const std::string end = R"(","type":"hello"})";
  return start + std::string(size - start.size() - end.size(), 't') + end;
}

std::string frame(const std::string& message) {
  auto length = static_cast<std::uint32_t>(message.size());
  std::string out(reinterpret_cast<const char*>(&length), 4);
  return out + message;
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Runtime {
  Runtime() : guard(context.get_executor()) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~Runtime() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

void run(bool records, std::size_t size, std::size_t count, const fs::path& home) {
  Runtime runtime;
  auto hub = std::make_shared<lm_local::Chrome>();
  hub->allow({extension_id});
  fs::path socket = home / "com.larkmoor.desktop" / "chrome.sock";
  auto listening = boost::asio::co_spawn(
      runtime.context,
      [hub, socket]() -> boost::asio::awaitable<bool> { co_return bool(co_await lm_local::Chrome::listen(hub, socket)); },
      boost::asio::use_future);
  if (!listening.get()) {
    std::fprintf(stderr, "the hub could not listen\n");
    std::exit(1);
  }

  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  std::string config = "XDG_CONFIG_HOME=" + home.string();
  std::string program = LARKMOOR_PROGRAM;
  std::string origin = std::string("chrome-extension://") + extension_id + "/";
  pid_t relay = ::fork();
  if (relay == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    char* argv[] = {program.data(), origin.data(), nullptr};
    char* envp[] = {config.data(), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  while (!hub->linked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string one = frame(records ? message_of_size(size) : text_of_size(size));
  // The hub keeps at most 1,000 events; the browser side stays a little behind the receiver.
  std::mutex mutex;
  std::condition_variable moved;
  std::size_t received = 0;
  std::atomic<std::size_t> sent_count{0};
  const std::size_t window = 256;
  auto started = Clock::now();
  std::thread browser([&] {
    for (std::size_t sent = 0; sent < count; ++sent) {
      {
        std::unique_lock lock(mutex);
        moved.wait(lock, [&] { return sent - received < window; });
      }
      std::size_t done = 0;
      while (done < one.size()) {
        ssize_t n = ::write(in[1], one.data() + done, one.size() - done);
        if (n <= 0) std::exit(1);
        done += static_cast<std::size_t>(n);
      }
      ++sent_count;
    }
  });
  // An empty answer alone is no stall (a wake can find the events already taken); a long time
  // without any event is.
  auto progress = Clock::now();
  while (true) {
    auto events = boost::asio::co_spawn(runtime.context, hub->receive(std::chrono::seconds(1)), boost::asio::use_future).get();
    if (!events.empty()) progress = Clock::now();
    if (Clock::now() - progress > std::chrono::seconds(30)) {
      int pending = -1;
      ::ioctl(in[1], FIONREAD, &pending);
      std::fprintf(stderr, "no events for 30 s: received %zu of %zu sent, %d bytes waiting for the relay\n", received,
                   sent_count.load(), pending);
      std::exit(1);
    }
    std::lock_guard lock(mutex);
    received += events.size();
    moved.notify_all();
    if (received >= count) break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  browser.join();
  long peak_kib = status_kib(relay, "VmHWM:");
  double cpu = cpu_seconds(relay);
  ::close(in[1]);
  int status = 0;
  ::waitpid(relay, &status, 0);
  ::close(out[0]);

  double megabytes = static_cast<double>(size) * static_cast<double>(count) / 1e6;
  std::printf("%-7s %9zu B x %6zu  %8.1f MB/s  %9.0f msg/s  relay cpu %5.1f%% of wall  peak %7.1f MiB (%.2f x frame)  exit %d\n",
              records ? "records" : "text", size, count, megabytes / seconds, static_cast<double>(count) / seconds, 100.0 * cpu / seconds,
              static_cast<double>(peak_kib) / 1024.0, static_cast<double>(peak_kib) * 1024.0 / static_cast<double>(size),
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0 || (std::strcmp(argv[1], "records") != 0 && std::strcmp(argv[1], "text") != 0)) {
    std::fprintf(stderr, "usage: %s records|text <frame bytes> <frames> [<frame bytes> <frames> ...]\n", argv[0]);
    return 2;
  }
  const bool records = std::strcmp(argv[1], "records") == 0;
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "lm-relay-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  for (int i = 2; i + 1 < argc; i += 2)
    run(records, std::strtoul(argv[i], nullptr, 10), std::strtoul(argv[i + 1], nullptr, 10), home);
  fs::remove_all(home);
  return 0;
}
