#pragma once
// The GTK 3 + WebKitGTK 4.1 window shell. Its header names no GTK type: the implementation lives
// in src/shell/gtk/.
#include <filesystem>
#include <memory>
#include <optional>

#include "shell/config.hpp"
#include "shell/shell.hpp"

namespace shell {

struct GtkOptions {
  Config config;
  // Where the web views keep their own data (cookies with an expiry, storage). Absent: the
  // per-user data folder joined with the configuration's identifier; when there is none either,
  // the web views keep everything in memory.
  std::optional<std::filesystem::path> data_folder;
};

// Initialises GTK on the calling thread, which becomes the main thread, and builds the shell.
// Fails when there is no display or the web view's data folder cannot be made.
support::Result<std::shared_ptr<Shell>, Error> create_gtk_shell(GtkOptions options);

}  // namespace shell
