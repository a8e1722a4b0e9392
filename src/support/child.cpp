#include "support/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace support::child {

namespace {

// posix_spawn's attribute objects, released on every path.
struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { ::posix_spawn_file_actions_init(&value); }
  ~Actions() { ::posix_spawn_file_actions_destroy(&value); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};
struct Attributes {
  posix_spawnattr_t value;
  Attributes() { ::posix_spawnattr_init(&value); }
  ~Attributes() { ::posix_spawnattr_destroy(&value); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

int stream(posix_spawn_file_actions_t& actions, const Stream& s, int target) {
  switch (s.kind) {
    case Stream::Kind::Inherit: return 0;
    case Stream::Kind::Null:
      return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stream::Kind::Descriptor: return ::posix_spawn_file_actions_adddup2(&actions, s.fd, target);
  }
  return EINVAL;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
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

  Actions actions;
  int rc = stream(actions.value, launch.in, STDIN_FILENO);
  if (rc == 0) rc = stream(actions.value, launch.out, STDOUT_FILENO);
  if (rc == 0) rc = stream(actions.value, launch.err, STDERR_FILENO);
  if (rc == 0 && launch.dir) rc = ::posix_spawn_file_actions_addchdir_np(&actions.value, launch.dir->c_str());
  // Last, after the streams are in place: nothing else of the app reaches the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (rc != 0) return fail(rc);

  Attributes attributes;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // the app ignores it; a child expects the default
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.own_group) flags |= POSIX_SPAWN_SETPGROUP;  // group 0: the child's own id
  ::posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  ::posix_spawnattr_setsigmask(&attributes.value, &mask);
  ::posix_spawnattr_setpgroup(&attributes.value, 0);
  ::posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<std::string> args{program.native()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  auto argv = pointers(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (launch.environment) {
    env = *launch.environment;
    envp = pointers(env);
  }
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(),
                      launch.environment ? envp.data() : environ);
  if (rc != 0) return fail(rc);
  return pid;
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
