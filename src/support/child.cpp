#include "support/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace support::child {

namespace {

// The soft descriptor limit the process had before raise_descriptor_limit, which every child gets
// back; unset while the process keeps the limit it was given.
std::atomic<bool> raised{false};
std::atomic<rlim_t> given_soft{0};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Where the program may be, in the order to try: itself when it holds a slash, else each folder of
// the app's PATH (an empty entry is the working folder), as execvp looks.
std::vector<std::string> candidates(const std::filesystem::path& program) {
  const std::string& name = program.native();
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

// Everything the child does between fork and exec, prepared before the fork: the child may only
// make system calls, since another thread of the app may have held a lock at the fork.
struct Plan {
  std::vector<char*> programs;  // the candidates, as C texts
  char** argv = nullptr;
  char** envp = nullptr;
  const Stream* streams[3] = {};
  const char* dir = nullptr;
  bool own_group = false;
  std::optional<rlimit> descriptors;  // the limit to give back
  int report = -1;                    // the write end of the pipe that carries a failure's errno
};

[[noreturn]] void fail_in_child(const Plan& plan, int error) {
  [[maybe_unused]] auto n = ::write(plan.report, &error, sizeof error);
  ::_exit(127);
}

// Puts `fd` in place of `target`, without close-on-exec.
int place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0);
  return ::dup2(fd, target) < 0 ? -1 : 0;
}

[[noreturn]] void become_child(const Plan& plan) {
  // The app's handlers, and its ignoring SIGPIPE, are not the child's.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(signal, &defaults, nullptr);
    }
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) fail_in_child(plan, errno);
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = *plan.streams[target];
    if (stream.kind == Stream::Kind::Descriptor && place(stream.fd, target) != 0) fail_in_child(plan, errno);
    if (stream.kind == Stream::Kind::Null) {
      const int null = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null < 0 || place(null, target) != 0) fail_in_child(plan, errno);
      if (null != target) ::close(null);
    }
  }
  if (plan.dir && ::chdir(plan.dir) != 0) fail_in_child(plan, errno);
  if (plan.descriptors && ::setrlimit(RLIMIT_NOFILE, &*plan.descriptors) != 0) fail_in_child(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing else of the app reaches the child. The report pipe, above the standard descriptors and
  // close-on-exec, stays until the exec so that a failure can still be told.
  const auto report = static_cast<unsigned>(plan.report);
  if (report > STDERR_FILENO + 1 && ::close_range(STDERR_FILENO + 1, report - 1, 0) != 0) fail_in_child(plan, errno);
  if (::close_range(report + 1, ~0U, 0) != 0) fail_in_child(plan, errno);
  int error = ENOENT;
  bool denied = false;
  for (char* program : plan.programs) {
    if (!program) break;
    ::execve(program, plan.argv, plan.envp);
    error = errno;
    // As execvp: a folder without the program, or not readable, is passed over.
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  fail_in_child(plan, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

}  // namespace

Result<pid_t, std::error_code> start(const Launch& launch) {
  auto fail = [](int error) { return Result<pid_t, std::error_code>(Err(std::error_code(error, std::system_category()))); };
  std::filesystem::path program = launch.program;
  // The change of folder happens in the child before the program is looked for.
  if (program.native().find('/') != std::string::npos && program.is_relative()) {
    std::error_code ec;
    program = std::filesystem::absolute(program, ec);
    if (ec) return Err(ec);
  }

  auto places = candidates(program);
  std::vector<std::string> args{program.native()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  auto argv = pointers(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (launch.environment) {
    env = *launch.environment;
    envp = pointers(env);
  }
  const std::string dir = launch.dir ? launch.dir->native() : std::string();

  Plan plan;
  plan.programs = pointers(places);
  plan.argv = argv.data();
  plan.envp = launch.environment ? envp.data() : environ;
  plan.streams[0] = &launch.in;
  plan.streams[1] = &launch.out;
  plan.streams[2] = &launch.err;
  plan.dir = launch.dir ? dir.c_str() : nullptr;
  plan.own_group = launch.own_group;
  if (raised.load()) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = std::min(given_soft.load(), limit.rlim_max);
      plan.descriptors = limit;
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  if (report[1] <= STDERR_FILENO) {
    // The app's own standard descriptors were closed: the child's streams will take that number.
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return fail(error);
    }
    report[1] = moved;
  }
  plan.report = report[1];

  // No handler of the app may run in the child before it has put the defaults in place.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(fork_error);
  }
  // The pipe closes at the exec; before that, a failure arrives on it.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  return pid;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  given_soft.store(given);
  raised.store(true);
}

void close_on_exec_all() {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == listing) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace support::child
