#include "support/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using support::child::Launch;
using support::child::Stream;

struct Ran {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Starts `launch` with its standard output on a pipe of ours, reads it to its end and waits.
support::Result<Ran, std::error_code> run(Launch launch) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  launch.out = Stream::from(out[1]);
  auto started = support::child::start(launch);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    return support::Err{started.error()};
  }
  Ran ran;
  ran.pid = *started;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(ran.pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

Launch shell(std::string script) { return Launch{.program = "sh", .args = {"-c", std::move(script)}}; }

using testing_support::TempFolder;

TEST(ChildStart, AChildGetsTheDescriptorLimitTheAppWasGiven) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  // The session's limit, below the hard one as on a usual desktop.
  limit.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  support::child::raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
  // A second call keeps what the app was given first.
  support::child::raise_descriptor_limit();
  auto ran = run(shell("ulimit -Sn; ulimit -Hn"));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, "512\n" + std::to_string(limit.rlim_max) + "\n");
}

TEST(ChildStart, OnlyTheStandardStreamsDefaultSignalsAndTheGivenPlace) {
  // What the app holds that no child may see: a descriptor without close-on-exec, an ignored
  // SIGPIPE, a handler, a blocked signal.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto* old_pipe = ::signal(SIGPIPE, SIG_IGN);
  unsigned long long inherited_ignored = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigIgn:")) inherited_ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  auto* old_usr1 = ::signal(SIGUSR1, [](int) {});
  sigset_t usr2, before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &before);
  TempFolder folder;

  Launch launch = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; pwd; cut -d' ' -f5 /proc/$$/stat; echo $$; env");
  launch.dir = folder.path();
  launch.own_group = true;
  launch.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"};
  auto ran = run(launch);
  // Signals as a program finds them in itself.
  auto signals = run(Launch{.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGUSR1, old_usr1);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(signals) << signals.error().message();
  // What the test itself was started ignoring stays ignored, as across any exec; SIGPIPE does not.
  char expected[64];
  std::snprintf(expected, sizeof expected, "SigBlk:\t0000000000000000\nSigIgn:\t%016llx\n",
                inherited_ignored & ~(1ull << (SIGPIPE - 1)));
  EXPECT_EQ(signals->out, expected);
  std::istringstream lines(ran->out);
  std::string fds, place, group, pid, env;
  std::getline(lines, fds);
  std::getline(lines, place);
  std::getline(lines, group);
  std::getline(lines, pid);
  for (std::string line; std::getline(lines, line);) env += line + ";";
  // ls's own listing of its folder is the fourth.
  EXPECT_EQ(fds, "0 1 2 3 ");
  EXPECT_EQ(place, fs::canonical(folder.path()).string());
  EXPECT_EQ(group, pid) << "not in a group of its own";
  EXPECT_EQ(pid, std::to_string(ran->pid));
  EXPECT_NE(env.find("ONLY=this;"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST(ChildStart, StreamsFromTheNullDeviceOrAsInherited) {
  // Standard input from the null device reads as empty; inherited error output is ours.
  auto ran = run(Launch{.program = "sh", .args = {"-c", "wc -c; echo to-err >&2"}, .err = Stream::null()});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, "0\n");
}

TEST(ChildStart, FailuresToStartAreTheSystemsErrors) {
  TempFolder folder;
  const auto not_executable = folder.path() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    Launch launch;
    std::errc error;
  };
  const Case cases[] = {
      {"no such program on PATH", Launch{.program = "larkmoor-no-such-program"}, std::errc::no_such_file_or_directory},
      {"no such file", Launch{.program = folder.path() / "missing"}, std::errc::no_such_file_or_directory},
      {"empty name", Launch{.program = ""}, std::errc::no_such_file_or_directory},
      {"a folder", Launch{.program = folder.path()}, std::errc::permission_denied},
      {"not executable", Launch{.program = not_executable}, std::errc::permission_denied},
      {"no such working folder", Launch{.program = "true", .dir = folder.path() / "missing"},
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto ran = run(c.launch);
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().value(), static_cast<int>(c.error)) << c.name << ": " << ran.error().message();
  }
  // Nothing of a failed start is left to collect.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
