#pragma once
// The application menu: the shell's default menu with the app's three entries.
#include <memory>
#include <string>

#include "shell/shell.hpp"
#include "support/result.hpp"

namespace lm_desktop {

// The default menu with "Switch Organization…", "Project Folders…" and "Agent on This Computer…"
// and a separator inserted at positions 2 to 5 of its first submenu (left as it is when the
// first item is no submenu). Fails when the submenu is too short to take them there.
support::Result<shell::Menu, std::string> with_entries(shell::Menu menu);

// Builds the menu, makes it the application menu and installs its handler.
support::Status<std::string> menu(const std::shared_ptr<shell::Shell>& app);

// What the menu does for the chosen entry.
void on_menu(const std::shared_ptr<shell::Shell>& app, const std::string& id);

}  // namespace lm_desktop
