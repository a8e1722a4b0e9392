// Relays browser frames of one size through the real relay program to a stand-in app that only
// counts lines, and reports the relay's throughput against Python's json module doing the same
// round trip on the same message and against the input pipe alone, its processor time, and its
// memory; or how fast an idle relay starts and what it holds. Frames of 1 MiB and more of one long
// string aim at a share of the pipe alone, the others at a multiple of Python.
//
//   relay_bench idle
//   relay_bench records|text <frame bytes> <frames> [<frame bytes> <frames> ...]
//
// "records" frames hold many small objects (the relay's parsing and writing dominate), "text"
// frames one long string (moving bytes dominates). Each size gets a relay process of its own, so
// its peak memory belongs to that size.
//
// The input pipe alone: the same frames, from the same writer, through a pipe made as the relay's
// input is, to a reader that does the least any relay must: it reads every byte of every frame
// into memory it holds, each frame whole in one place, as the relay must hold a frame before it
// writes it on. What it passes is the most a relay placed where it reads can pass.
//
// Both are timed in rounds of the given number of frames, a round of one after a round of the
// other, so that a machine whose load changes meanwhile weighs on both alike; the medians are
// compared, and the spread of each is printed. The parts are placed on the CPUs the benchmark may
// use (taskset): the browser's writer on the first, the app on the second, the relay and the pipe's
// reader on the rest. A pipe crossed between two CPUs and one whose two ends share a CPU differ
// several times over, so the writer and the reader are never left to share one by chance.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* extension_id = "benchbenchbenchbenchbenchbenchbe";

// A message of exactly `size` bytes shaped like an extension's: many small records with their keys
// in the order a browser script gave them (not sorted), so that the relay's parsing, ordering and
// writing is what costs, not one long string.
std::string message_of_size(std::size_t size) {
  std::string text = R"({"type":"hello","items":[)";
  const std::string pad_start = R"(],"pad":")";
  const std::string pad_end = R"("})";
  for (int id = 0;; ++id) {
    std::string n = std::to_string(id);
    std::string record = R"({"url":"https://example.test/p/)" + n + R"(","id":)" + n + R"(,"name":"item )" + n +
                         R"(","tags":["a","bc"],"score":1.5})";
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

// A message of exactly `size` bytes that is one long string after its type.
std::string text_of_size(std::size_t size) {
  const std::string start = R"({"type":"hello","text":")";
  const std::string end = R"("})";
  return start + std::string(size - start.size() - end.size(), 't') + end;
}

std::string frame(const std::string& message) {
  auto length = static_cast<std::uint32_t>(message.size());
  std::string out(reinterpret_cast<const char*>(&length), 4);
  return out + message;
}

// A figure in kB from one of the process's files under /proc ("status", "smaps_rollup").
long proc_kib(pid_t pid, const char* file, const char* key) {
  std::ifstream figures("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(figures, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

long status_kib(pid_t pid, const char* key) { return proc_kib(pid, "status", key); }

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

long smaps_kib(pid_t pid, const char* key) { return proc_kib(pid, "smaps_rollup", key); }

// Memory the relay holds for itself alone.
long private_kib(pid_t pid) { return smaps_kib(pid, "Private_Clean:") + smaps_kib(pid, "Private_Dirty:"); }

// Where the benchmark's parts run, among the CPUs it may use: the browser's writer on the first,
// the app on the second, the relay (and the pipe's reader in its place) on the rest. With fewer
// than three CPUs nothing is pinned.
struct Placement {
  std::optional<cpu_set_t> browser;
  std::optional<cpu_set_t> app;
  std::optional<cpu_set_t> relay;
  std::string text;
};

// "3", "2-7" or "1,3,5-6".
std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (j > i) text += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

cpu_set_t cpu_set(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

Placement place() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  Placement placed;
  if (cpus.size() < 3) {
    placed.text = "nothing pinned (fewer than 3 CPUs: " + cpu_list(cpus) + ")";
    return placed;
  }
  const std::vector<int> rest(cpus.begin() + 2, cpus.end());
  placed.browser = cpu_set({cpus[0]});
  placed.app = cpu_set({cpus[1]});
  placed.relay = cpu_set(rest);
  placed.text = "browser's writer on CPU " + std::to_string(cpus[0]) + ", app on CPU " + std::to_string(cpus[1]) +
                ", relay and the pipe's reader on CPUs " + cpu_list(rest);
  return placed;
}

void pin_thread(const std::optional<cpu_set_t>& cpus) {
  if (cpus) ::pthread_setaffinity_np(::pthread_self(), sizeof *cpus, &*cpus);
}

// The running app's stand-in on the link socket: takes one relay, reads its origin line, then
// counts the lines it relays.
class App {
 public:
  App(const fs::path& socket, const std::optional<cpu_set_t>& cpus) : cpus_(cpus) {
    fs::create_directories(socket.parent_path());
    fs::remove(socket);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0) {
      std::perror("listen");
      std::exit(1);
    }
  }
  ~App() {
    if (reader_.joinable()) reader_.join();
    ::close(listener_);
  }
  // Accepts the relay and waits for its origin line; then counts lines on a thread of its own.
  void accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::exit(1);
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    reader_ = std::thread([this, fd] {
      pin_thread(cpus_);
      std::vector<char> buffer(1 << 20);
      ssize_t n;
      while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
        const char* p = buffer.data();
        const char* end = p + n;
        std::size_t found = 0;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
          ++found;
          ++p;
        }
        if (found == 0) continue;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        lines_ += found;
        if (lines_ >= target_ && !reached_) {
          reached_ = now;
          changed_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }
  // Waits until `total` lines have come in all: when the last of them came, or none when the relay
  // has gone quiet for 30 s or closed the connection first.
  std::optional<Clock::time_point> wait_for(std::size_t total) {
    std::unique_lock lock(mutex_);
    target_ = total;
    reached_.reset();
    if (lines_ >= total) reached_ = Clock::now();
    std::size_t seen = lines_;
    auto progress = Clock::now();
    while (!reached_ && !closed_) {
      changed_.wait_for(lock, std::chrono::seconds(1));
      if (lines_ != seen) {
        seen = lines_;
        progress = Clock::now();
      }
      if (Clock::now() - progress > std::chrono::seconds(30)) {
        std::fprintf(stderr, "no line for 30 s: %zu of %zu relayed\n", lines_, total);
        return std::nullopt;
      }
    }
    if (!reached_) std::fprintf(stderr, "the relay closed the connection: %zu of %zu relayed\n", lines_, total);
    return reached_;
  }

 private:
  const std::optional<cpu_set_t> cpus_;
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lines_ = 0;
  std::size_t target_ = 0;
  std::optional<Clock::time_point> reached_;  // when lines_ reached target_
  bool closed_ = false;
  std::thread reader_;
};

// A pipe as a browser gives its native host for input (the system's default size): the relay's,
// and the one the pipe alone is timed through.
std::pair<int, int> input_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  return {fds[0], fds[1]};
}

struct Started {
  pid_t pid;
  int input;   // the relay's standard input, ours to write
  int output;  // its standard output, ours to read
};

Started start_relay(const fs::path& home, const std::optional<cpu_set_t>& cpus) {
  auto [in_read, in_write] = input_pipe();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  std::string config = "XDG_CONFIG_HOME=" + home.string();
  std::string program = LARKMOOR_PROGRAM;
  std::string origin = std::string("chrome-extension://") + extension_id + "/";
  pid_t relay = ::fork();
  if (relay == 0) {
    if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
    ::dup2(in_read, 0);
    ::dup2(out[1], 1);
    char* argv[] = {program.data(), origin.data(), nullptr};
    char* envp[] = {config.data(), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in_read);
  ::close(out[1]);
  return {relay, in_write, out[0]};
}

int finish_relay(const Started& relay) {
  ::close(relay.input);
  int status = 0;
  ::waitpid(relay.pid, &status, 0);
  ::close(relay.output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Python's json module doing the relay's round trip on the same message: MB/s, best of three.
double python_round_trip(const std::string& message, const fs::path& home) {
  fs::path file = home / "message.json";
  std::ofstream(file, std::ios::binary) << message;
  std::string command =
      "python3 -c 'import json, sys, time\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "best = 0\n"
      "for _ in range(3):\n"
      "    n, start = 0, time.perf_counter()\n"
      "    while n == 0 or time.perf_counter() - start < 0.5:\n"
      "        json.dumps(json.loads(data), sort_keys=True, separators=(\",\", \":\"))\n"
      "        n += 1\n"
      "    best = max(best, len(data) * n / (time.perf_counter() - start))\n"
      "print(best / 1e6)' " +
      file.string();
  FILE* python = ::popen(command.c_str(), "r");
  double rate = 0;
  if (!python || std::fscanf(python, "%lf", &rate) != 1) rate = 0;
  if (python) ::pclose(python);
  fs::remove(file);
  return rate;
}

// Writes the frame `count` times, each with a write of its own as a browser does.
void write_frames(int fd, const std::string& one, std::size_t count) {
  for (std::size_t sent = 0; sent < count; ++sent) {
    std::size_t done = 0;
    while (done < one.size()) {
      ssize_t n = ::write(fd, one.data() + done, one.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }
}

// Messages of `size` bytes, `count` of them in `seconds`: MB/s.
double rate(std::size_t size, std::size_t count, double seconds) {
  return static_cast<double>(size) * static_cast<double>(count) / 1e6 / seconds;
}

// One round of the frames through the input pipe alone (MB/s of messages, as the relay's rate):
// the browser's writer on its CPU, the reader where the relay runs. The reader holds whole frames
// one after another in memory of its own, as many as make reads as large as the relay's (256 KiB);
// it has touched that memory before, so it pays no page faults the relay may pay.
double pipe_round(const std::string& one, std::size_t count, const Placement& placed) {
  const std::size_t frame_size = one.size();
  const std::size_t held_size = frame_size * std::max<std::size_t>(1, (256 * 1024 + frame_size - 1) / frame_size);
  std::unique_ptr<char[]> held(new char[held_size]);
  std::memset(held.get(), 0, held_size);
  auto [read_end, write_end] = input_pipe();
  const auto started = Clock::now();
  std::thread browser([&, write_end = write_end] {
    pin_thread(placed.browser);
    write_frames(write_end, one, count);
    ::close(write_end);
  });
  std::thread reader([&, read_end = read_end] {
    pin_thread(placed.relay);
    std::size_t at = 0;
    ssize_t n;
    // A frame never runs past the end: the held memory is a whole number of frames.
    while ((n = ::read(read_end, held.get() + at, held_size - at)) > 0) {
      at += static_cast<std::size_t>(n);
      if (at == held_size) at = 0;
    }
  });
  browser.join();
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(read_end);
  return rate(frame_size - 4, count, seconds);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (least-most)" of the rounds' rates.
std::string spread(const std::vector<double>& rates) {
  char text[96];
  std::snprintf(text, sizeof text, "%.1f MB/s (%.1f-%.1f)", median(rates), *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// One line for bench/run-all.sh's summary.
void result(const std::string& what, double value, const char* unit, const char* aim, bool met) {
  std::printf("result: %-46s %7.2f%-4s aim %s %s\n", what.c_str(), value, unit, aim, verdict(met));
}

// Rounds of each measure for one frame size.
constexpr int rounds = 5;

void run(bool records, std::size_t size, std::size_t count, const fs::path& home, const Placement& placed) {
  App app(home / "com.larkmoor.desktop" / "chrome.sock", placed.app);
  Started relay = start_relay(home, placed.relay);
  app.accept();
  // The relay is linked and has nothing to do: what it holds now is its idle cost.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long idle_rss = status_kib(relay.pid, "VmRSS:");
  const long idle_private = private_kib(relay.pid);

  const std::string message = records ? message_of_size(size) : text_of_size(size);
  const std::string one = frame(message);
  std::vector<double> relay_rates;
  std::vector<double> pipe_rates;
  double relay_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    pipe_rates.push_back(pipe_round(one, count, placed));
    const auto started = Clock::now();
    std::thread browser([&] {
      pin_thread(placed.browser);
      write_frames(relay.input, one, count);
    });
    const auto last = app.wait_for(count * static_cast<std::size_t>(round + 1));
    if (!last) std::exit(1);
    browser.join();
    const double seconds = std::chrono::duration<double>(*last - started).count();
    relay_seconds += seconds;
    relay_rates.push_back(rate(size, count, seconds));
  }
  const long peak_kib = status_kib(relay.pid, "VmHWM:");
  const double cpu = cpu_seconds(relay.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after_private = private_kib(relay.pid);
  const int status = finish_relay(relay);

  const double relay_rate = median(relay_rates);
  const double pipe_rate = median(pipe_rates);
  const double python_rate = python_round_trip(message, home);
  const double ratio = python_rate > 0 ? relay_rate / python_rate : 0;
  const double of_pipe = pipe_rate > 0 ? relay_rate / pipe_rate : 0;
  const double above = static_cast<double>(peak_kib - idle_rss) * 1024.0 / static_cast<double>(size);
  const char* shape = records ? "records" : "text";
  // Large frames of one long string are mostly bytes to move, and the input pipe alone passes only
  // a few times what Python does with them: their aim is a share of what the pipe passes, the most
  // any relay of this machine can. The others are measured against Python's round trip.
  const bool pipe_bound = !records && size >= (1U << 20);
  const double python_goal = records ? 10 : 20;
  std::printf("%-7s %9zu B x %6zu x %d rounds: relay %s = python x %.1f = input pipe alone x %.2f; "
              "pipe alone %s, python %.1f MB/s; relay cpu %5.1f%% of wall\n",
              shape, size, count, rounds, spread(relay_rates).c_str(), ratio, of_pipe, spread(pipe_rates).c_str(),
              python_rate, 100.0 * cpu / relay_seconds);
  const std::string name = std::string("relay ") + shape + " " + std::to_string(size) + " B";
  if (pipe_bound) {
    result(name + ", against the input pipe alone", of_pipe, "x", ">= 0.75x", of_pipe >= 0.75);
  } else {
    result(name + ", against Python", ratio, "x", records ? ">= 10x" : ">= 20x", ratio >= python_goal);
    std::printf("result: %-46s %7.2f%-4s the most any relay passes here\n", (name + ", input pipe alone").c_str(),
                python_rate > 0 ? pipe_rate / python_rate : 0, "x");
  }
  if (size >= (1U << 20)) result(name + ", peak over idle / frame", above, "x", "<= 3x", above <= 3);
  std::printf("%-7s %9zu B: peak above idle %7.1f MiB = %.2f x frame (goal <= 3: %s); private idle %.2f MiB, "
              "after %.2f MiB (given back: %s); exit %d\n",
              shape, size, static_cast<double>(peak_kib - idle_rss) / 1024.0, above,
              // A small frame's peak is lost in the allocator's own noise; the goal is about large ones.
              size < (1U << 20) ? "n/a below 1 MiB" : verdict(above <= 3), static_cast<double>(idle_private) / 1024.0,
              static_cast<double>(after_private) / 1024.0, verdict(after_private - idle_private < 1024), status);
}

// How long a relay takes from its start to its origin line at the app, and what an idle relay
// holds; best of `starts`.
void idle(const fs::path& home, int starts, const Placement& placed) {
  double best_ms = 1e9;
  long best_private = -1;
  long rss = -1;
  for (int i = 0; i < starts; ++i) {
    App app(home / "com.larkmoor.desktop" / "chrome.sock", placed.app);
    auto begun = Clock::now();
    Started relay = start_relay(home, placed.relay);
    app.accept();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long held = private_kib(relay.pid);
    if (best_private < 0 || held < best_private) {
      best_private = held;
      rss = status_kib(relay.pid, "VmRSS:");
    }
    finish_relay(relay);
  }
  result("relay idle, start", best_ms, "ms", "<= 10 ms", best_ms <= 10);
  result("relay idle, private memory", static_cast<double>(best_private) / 1024.0, "MiB", "<= 2 MiB", best_private <= 2048);
  std::printf("idle    start %.2f ms (goal <= 10: %s); private %.2f MiB (goal <= 2: %s), resident %.2f MiB; "
              "best of %d\n",
              best_ms, verdict(best_ms <= 10), static_cast<double>(best_private) / 1024.0,
              verdict(best_private <= 2048), static_cast<double>(rss) / 1024.0, starts);
}

}  // namespace

int main(int argc, char** argv) {
  const bool shape = argc >= 4 && argc % 2 == 0 &&
                     (std::strcmp(argv[1], "records") == 0 || std::strcmp(argv[1], "text") == 0);
  const bool idle_only = argc == 2 && std::strcmp(argv[1], "idle") == 0;
  if (!shape && !idle_only) {
    std::fprintf(stderr, "usage: %s idle | records|text <frame bytes> <frames> [<frame bytes> <frames> ...]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "lm-relay-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(pattern.data());
  const Placement placed = place();
  if (idle_only) {
    idle(home, 20, placed);
  } else {
    std::printf("placement: %s\n", placed.text.c_str());
    const bool records = std::strcmp(argv[1], "records") == 0;
    for (int i = 2; i + 1 < argc; i += 2)
      run(records, std::strtoul(argv[i], nullptr, 10), std::strtoul(argv[i + 1], nullptr, 10), home, placed);
  }
  fs::remove_all(home);
  return 0;
}
