#pragma once
// Small test helpers shared by the desktop tests: captured log lines, environment variables
// restored after a test, throwaway folders and polling with a deadline.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_folder.hpp"
#include "common/wait.hpp"
#include "support/log.hpp"

namespace testing_helpers {

// Captures every event (filter "trace") while it lives.
class LogCapture {
 public:
  LogCapture() {
    support::log::install({*support::log::Filter::parse("trace"), support::log::Colour::Off});
    support::log::capture_into(&lines_);
  }
  ~LogCapture() {
    support::log::capture_into(nullptr);
    support::log::install({support::log::Filter::fallback(), support::log::Colour::Off});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding the text. Safe while other threads log.
  std::vector<std::string> with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> lines() const { return support::log::captured(); }

 private:
  std::vector<std::string> lines_;
};

// Sets (or unsets) an environment variable and restores the old value afterwards.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using testing_support::TempFolder;

using testing_support::eventually;

// The lines of a file the fixtures write, none when it is not there yet.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stand-in system browser: BROWSER names a program on a private PATH that records its calls.
class RecordingBrowser {
 public:
  RecordingBrowser()
      : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")),
        log_("RECORD_BROWSER_LOG", (dir_.path() / "calls").string()),
        browser_("BROWSER", "lm-browser") {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_symlink(std::filesystem::path(LARKMOOR_FIXTURES) / "record_browser.sh",
                                    dir_.path() / "bin" / "lm-browser");
  }
  // The URLs handed over so far.
  std::vector<std::string> urls() const {
    auto out = lines_of(dir_.path() / "calls");
    for (auto& line : out) line = line.substr(line.find('\t') + 1);
    return out;
  }
  // Waits until n URLs were handed over (the browser is not waited for by the app).
  bool received(std::size_t n) const {
    return eventually([&] { return urls().size() >= n; });
  }

 private:
  TempFolder dir_;
  EnvVar path_;
  EnvVar log_;
  EnvVar browser_;
};

// A stand-in xdg-open (BROWSER unset) that runs until the test lets it end, with the exit status
// the test gives, or until the process that started it has ended (is gone or a zombie). It
// records each URL as it starts.
class HangingOpener {
 public:
  HangingOpener()
      : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")), browser_("BROWSER", std::nullopt) {
    std::filesystem::create_directories(dir_.path() / "bin");
    const auto script = dir_.path() / "bin" / "xdg-open";
    const auto here = dir_.path().string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$1\" >> '" << here << "/started'\n"
                          << "alive() { [ \"$(cut -d' ' -f3 /proc/$PPID/stat 2>/dev/null)\" ] && "
                             "[ \"$(cut -d' ' -f3 /proc/$PPID/stat 2>/dev/null)\" != Z ]; }\n"
                          << "while [ ! -e '" << here << "/status' ] && alive; do sleep 0.05; done\n"
                          << "exit $(cat '" << here << "/status' 2>/dev/null || echo 1)\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  ~HangingOpener() {
    if (!std::filesystem::exists(dir_.path() / "status")) end(0);
  }
  HangingOpener(const HangingOpener&) = delete;
  HangingOpener& operator=(const HangingOpener&) = delete;

  // The URLs of the openers started so far.
  std::vector<std::string> started() const { return lines_of(dir_.path() / "started"); }
  bool started(std::size_t n) const {
    return eventually([&] { return started().size() >= n; });
  }
  // Lets every opener end with the status.
  void end(int status) {
    const auto partial = dir_.path() / "status.partial";
    std::ofstream(partial) << status << "\n";
    std::filesystem::rename(partial, dir_.path() / "status");
  }

 private:
  TempFolder dir_;
  EnvVar path_;
  EnvVar browser_;
};

}  // namespace testing_helpers
