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

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lm-desktop/helpers.hpp"

namespace {

struct Ended {
  int status = -1;
  std::string err;
};

namespace fs = std::filesystem;
const fs::path built_bundle = fs::path(LARKMOOR_BINARY_DIR) / "bundle";

// Runs the program with exactly this environment, its standard error captured.
Ended run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& program = (built_bundle / "bin" / "larkmoor").string()) {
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

// A real shared library that is not the app's: the C++ runtime's.
fs::path a_shared_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&std::terminate), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

// App mode loads the bundle's library from the program's own folder; without a usable one it
// says so on one line and ends with status 1, whatever is wrong with it. A program reached through
// a link elsewhere (as in ~/.local/bin) still finds the library of its bundle.
TEST(Program, AppModeNeedsTheLibraryOfItsBundle) {
  enum class Library { Missing, NotALibrary, WithoutTheEntry, LinkToTheProgram };
  struct Case {
    const char* name;
    Library library;
    const char* said;  // in standard error
    int status;
  };
  const Case cases[] = {
      {"missing", Library::Missing, "cannot open shared object file", 1},
      {"not a library", Library::NotALibrary, "file too short", 1},
      {"without the entry", Library::WithoutTheEntry, "undefined symbol: larkmoor_app", 1},
      // Loaded: without a display the window shell then stops the app.
      {"program linked from elsewhere", Library::LinkToTheProgram, "the app stopped", 1},
  };
  for (const auto& c : cases) {
    testing_helpers::TempFolder folder;
    const fs::path bundle = fs::canonical(folder.path()) / "larkmoor";
    const fs::path library = bundle / "lib" / "larkmoor" / "liblarkmoor-app.so";
    fs::path program = bundle / "bin" / "larkmoor";
    fs::create_directories(program.parent_path());
    fs::create_directories(library.parent_path());
    fs::copy_file(built_bundle / "bin" / "larkmoor", program);
    switch (c.library) {
      case Library::Missing:
        break;
      case Library::NotALibrary:
        std::ofstream(library) << "not a library\n";
        break;
      case Library::WithoutTheEntry:
        fs::copy_file(a_shared_library(), library);
        break;
      case Library::LinkToTheProgram:
        program = folder.path() / "larkmoor-link";
        fs::create_symlink(built_bundle / "bin" / "larkmoor", program);
        break;
    }
    auto ended = run_program({}, {"HOME=/nonexistent", "PATH=/usr/bin:/bin", "NO_COLOR=1"}, program.string());
    EXPECT_EQ(ended.status, c.status) << c.name << "\n" << ended.err;
    EXPECT_NE(ended.err.find(c.said), std::string::npos) << c.name << "\n" << ended.err;
    if (c.library != Library::LinkToTheProgram) {
      EXPECT_TRUE(ended.err.starts_with("the app could not be loaded from " + library.string() + ": "))
          << c.name << "\n" << ended.err;
      EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << c.name << "\n" << ended.err;
    }
  }
}

}  // namespace
