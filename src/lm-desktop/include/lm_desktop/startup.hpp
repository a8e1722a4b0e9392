#pragma once
// The start-up routine: run once on the main thread when the shell's event loop is ready. It
// builds everything the app needs in a fixed order; a required step that fails abandons it.
#include <cstdint>
#include <memory>
#include <string>

#include "lm_desktop/desktop.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace lm_desktop {

enum class Updates : bool { Off, On };

// Runs the routine against the shell. The runtime must already be in the shell's managed state.
// The error names the failed required step.
support::Status<std::string> start_up(const std::shared_ptr<shell::Shell>& app, Updates updates);

// The start-up restore task: restores the kept session of `origin`, then shows the organization
// unless it changed or the main window was sent anywhere since `navigations` was read.
support::asio::awaitable<void> restore_at_start(std::shared_ptr<Desktop> desktop, support::Url origin,
                                                std::uint64_t navigations);

}  // namespace lm_desktop
