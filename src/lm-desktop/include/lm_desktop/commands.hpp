#pragma once
// The command table of the app's own pages.
#include <memory>

#include "shell/shell.hpp"

namespace lm_desktop {

// The table the shell consults for calls its command boundary admitted.
shell::CommandHandler commands(const std::shared_ptr<shell::Shell>& app);

}  // namespace lm_desktop
