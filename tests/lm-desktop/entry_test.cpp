#include "lm_desktop/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelayMode, ChosenByTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool relay;
  };
  const Case cases[] = {
      {{"chrome-extension://"}, true},
      {{"chrome-extension://abcdefghijklmnop/"}, true},
      {{"chrome-extension://x", "--other"}, true},
      {{"chrome-extension:/"}, false},  // 18 bytes
      {{"Chrome-Extension://abc/"}, false},
      {{"CHROME-EXTENSION://abc/"}, false},
      {{" chrome-extension://abc/"}, false},
      {{"--flag", "chrome-extension://abc/"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("larkmoor")};  // NOLINT: argv's type
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT
    argv.push_back(nullptr);
    EXPECT_EQ(lm_desktop::relay_mode(static_cast<int>(c.args.size()) + 1, argv.data()), c.relay)
        << (c.args.empty() ? "(none)" : c.args.front());
  }
}

}  // namespace

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace {

struct Ended {
  int status = -1;
  std::string err;
};

// Runs the program with exactly this environment, its standard error captured.
Ended run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string program = std::string(LARKMOOR_BINARY_DIR) + "/bundle/bin/larkmoor";
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};  // NOLINT: exec's signature
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));  // NOLINT
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Ended ended;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) ended.err.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

TEST(Program, RelayModeWritesNoLogAndEndsWithTheRelaysStatus) {
  // No home folder: no socket path, status 1. A home where the app is not running: status 0.
  auto homeless = run_program({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, {"LARKMOOR_LOG=trace"});
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err, "");
  auto alone = run_program({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                           {"LARKMOOR_LOG=trace", "HOME=/nonexistent"});
  EXPECT_EQ(alone.status, 0);
  EXPECT_EQ(alone.err, "");
}

// Without a display the window shell cannot be built: "the app stopped" and status 1. The line
// also shows the logging rules: colour unless NO_COLOR is non-empty, and a filter that does not
// parse falls back to lm_desktop=info.
TEST(Program, NoWindowShellEndsWithStatusOne) {
  struct Case {
    std::vector<std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR=yes", "LARKMOOR_LOG=lm_desktop=loud"}, false},
      {{"LARKMOOR_LOG=lm_desktop=error"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env{"HOME=/nonexistent", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto ended = run_program({}, env);
    const std::string shown = c.env.empty() ? "(nothing)" : c.env.back();
    EXPECT_EQ(ended.status, 1) << shown << "\n" << ended.err;
    EXPECT_NE(ended.err.find("the app stopped"), std::string::npos) << shown << "\n" << ended.err;
    EXPECT_NE(ended.err.find("err", ended.err.find("the app stopped")), std::string::npos) << shown;
    EXPECT_EQ(ended.err.find('\x1b') != std::string::npos, c.colour) << shown << "\n" << ended.err;
  }
}

TEST(Program, LogFilterDecidesWhatIsWritten) {
  // A filter that hides the desktop's errors hides "the app stopped" too; the status stays.
  auto ended = run_program({}, {"HOME=/nonexistent", "LARKMOOR_LOG=lm_local=debug"});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err.find("the app stopped"), std::string::npos) << ended.err;
}

}  // namespace
