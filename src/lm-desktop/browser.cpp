/*
 * Opens a link in the user's browser outside the app. open tries each command parsed from the
 * BROWSER variable and leaves the first one that starts running, with a detached thread to reap
 * it. If none starts, it falls back to xdg-open and waits for its exit status. open_outside runs
 * open as a blocking job on the app's runtime, so the caller never waits, and only logs a failure.
 */
#include "lm_desktop/browser.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/child.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace lm_desktop::browser {

namespace {

// Words of a (valid UTF-8) text split at runs of white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    // A sequence that does not decode completely is kept inside the word rather than splitting it,
    // and i still advances by its length.
    const auto read = support::utf8::decode(text, i);
    if (read.complete && support::utf8::white_space(read.value)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, read.length));
    }
    i += read.length;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that contains from is not
  // replaced again: "%s" with "a%sb" gives "a%sb" once.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Streams of a started program: standard input always from the null device; output and error
// either the app's own or the null device too.
enum class Output : bool { Inherit, Null };

// Starts the program (looked up in PATH); answers its process id or the errno of the failure.
support::Result<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                  Output output) {
  support::child::Launch launch;
  launch.program = program;
  launch.args = args;
  if (output == Output::Null) {
    launch.out = support::child::Stream::null();
    launch.err = support::child::Stream::null();
  }
  auto started = support::child::start(launch);
  if (!started) return support::Err{started.error().value()};
  return *started;
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::vector<Command> commands(std::string_view value, std::string_view url) {
  std::vector<Command> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    // The piece runs to the next colon or to the end. Empty or blank pieces give no words and are
    // skipped, so "a::b" yields two commands.
    const auto piece = value.substr(start, colon == std::string_view::npos ? value.npos : colon - start);
    auto w = words(piece);
    if (!w.empty()) {
      Command command{std::move(w.front()), {w.begin() + 1, w.end()}};
      bool placeholder = false;
      for (const auto& a : command.args) placeholder = placeholder || a.find("%s") != std::string::npos;
      // When any argument holds %s, every occurrence becomes the url; otherwise the url is
      // appended. E.g. "ff -new-tab:lynx %s" with url u gives ff -new-tab u, then lynx u.
      if (placeholder) {
        for (auto& a : command.args) a = replace_all(std::move(a), "%s", url);
      } else {
        command.args.emplace_back(url);
      }
      out.push_back(std::move(command));
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

support::Status<std::string> open(std::string_view url) {
  const char* browser = std::getenv("BROWSER");
  // A value that is not valid UTF-8 is ignored, since words expects valid text.
  if (browser != nullptr && support::utf8::valid(browser)) {
    // Commands are tried in order; a failure to start is only logged before the next is tried.
    for (const auto& command : commands(browser, url)) {
      auto started = spawn(command.program, command.args, Output::Inherit);
      if (started) {
        // Not waited for by the caller; a detached reaper keeps it from lingering as a zombie.
        std::thread([pid = *started] { waitpid(pid, nullptr, 0); }).detach();
        return support::Ok{};
      }
      support::log::warn("lm_desktop::browser", "a browser in BROWSER did not start",
                         {{"err", errno_text(started.error())}, {"program", command.program}});
    }
  }
  // Unlike a BROWSER program, xdg-open is silenced and waited for, so its exit status decides the
  // result.
  auto opener = spawn("xdg-open", {std::string(url)}, Output::Null);
  if (!opener) return support::Err{"xdg-open did not start: " + errno_text(opener.error())};
  int status = 0;
  // A wait cut short by a signal is retried; any other failure ends it.
  while (waitpid(*opener, &status, 0) < 0) {
    if (errno != EINTR) return support::Err{"waiting for xdg-open failed: " + errno_text(errno)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return support::Ok{};
  if (WIFEXITED(status)) {
    return support::Err{"xdg-open ended with exit status " + std::to_string(WEXITSTATUS(status))};
  }
  return support::Err{"xdg-open ended by signal " + std::to_string(WTERMSIG(status))};
}

void open_outside(const shell::Shell& app, std::string url, std::string_view target) {
  auto runtime = app.state<support::Runtime>();
  if (!runtime) return;  // the runtime lives as long as the app; without it nothing runs
  auto opening = [](std::string link, std::string log_target) -> support::asio::awaitable<void> {
    // open waits on xdg-open, so it runs through on_blocking; link lives in the coroutine frame
    // across the await.
    auto opened = co_await support::on_blocking([&] { return open(link); });
    if (!opened) {
      support::log::warn(log_target, "the system did not open a link", {{"err", opened.error()}, {"url", link}});
    }
  };
  support::spawn(runtime->executor(), opening(std::move(url), std::string(target)), target, "open a link");
}

}  // namespace lm_desktop::browser
