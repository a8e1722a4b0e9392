#pragma once
// The orderly stop: the first SIGTERM ends the app through the shell's normal exit (status 0),
// a second one while it is quitting ends the process at once with status 143.
#include <memory>

#include "shell/shell.hpp"

namespace lm_desktop {

inline constexpr int stopped_again_status = 143;

// Starts the SIGTERM task on the runtime held in the shell's managed state; returns at once.
void stops_when_asked(const std::shared_ptr<shell::Shell>& app);

// Ends the process with `status` at once, once the event loop has ended or a second SIGTERM came:
// nothing is torn down in order, so tasks still running cannot hold up or trip over the exit. What
// would outlive the app is ended first: every harness and its process group, starting or running.
[[noreturn]] void end_process(int status);

}  // namespace lm_desktop
