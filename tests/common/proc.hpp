#pragma once
// What /proc tells about this process and the processes it started (tests only).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

namespace proc_detail {

inline std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Keep>
std::vector<pid_t> processes(Keep keep) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    const pid_t pid = std::stoi(name);
    if (keep(pid, it->path())) out.push_back(pid);
  }
  return out;
}

// The state letter and the parent of a process, from its "stat" file; none once it is gone.
struct Stat {
  char state;
  pid_t parent;
};
inline std::optional<Stat> stat_of(const std::filesystem::path& dir) {
  const std::string stat = read(dir / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  Stat out{};
  rest >> out.state >> out.parent;
  if (!rest) return std::nullopt;
  return out;
}

}  // namespace proc_detail

// The processes that run with `dir` as their working folder: a harness started there and every
// tool it started, which inherit it, wherever they moved to. A zombie has no working folder.
inline std::vector<pid_t> running_in(const std::filesystem::path& dir) {
  return proc_detail::processes([&](pid_t, const std::filesystem::path& entry) {
    std::error_code ec;
    return std::filesystem::read_symlink(entry / "cwd", ec) == dir && !ec;
  });
}

// The children of this process that have not ended (zombies left out).
inline std::vector<pid_t> live_children() {
  const pid_t self = ::getpid();
  return proc_detail::processes([&](pid_t, const std::filesystem::path& entry) {
    auto stat = proc_detail::stat_of(entry);
    return stat && stat->parent == self && stat->state != 'Z';
  });
}

// How many descriptors this process has open.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A figure of this process's memory in KiB ("VmRSS", "VmHWM"), from /proc/self/status.
inline long memory_kib(const std::string& key) {
  std::istringstream status(proc_detail::read("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Lowers this process's peak resident memory (VmHWM) to what it holds now; false where the
// system does not allow it.
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace testing_support
