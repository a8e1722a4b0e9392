#pragma once
// Opening a URL with the system: the commands listed in BROWSER, else xdg-open.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "support/result.hpp"

namespace lm_desktop::browser {

// One entry of BROWSER with the URL put in: the program word and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

// The commands of a BROWSER value, in order, for the URL. Entries without words are left out;
// "%s" in any argument is replaced by the URL, else the URL is appended as the last argument.
std::vector<Command> commands(std::string_view value, std::string_view url);

// Hands the URL to the first BROWSER command that starts (not waited for), else runs xdg-open and
// waits for it. The error's text names what failed. Blocks its caller; any thread but the main one.
support::Status<std::string> open(std::string_view url);

// open, for the window handlers: runs on the blocking pool of the app's runtime, so that the main
// thread never waits for a browser or xdg-open, and logs a failure as the warning "the system did
// not open a link" with `err` and `url` under `target`. Returns at once.
void open_outside(const shell::Shell& app, std::string url, std::string_view target);

}  // namespace lm_desktop::browser
