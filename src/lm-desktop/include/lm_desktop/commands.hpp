#pragma once
// The command table of the app's own pages, and the bodies of the commands that belong to the
// desktop itself: connecting to an organization, the current address, and showing it again.
#include <memory>
#include <string>

#include "lm_desktop/desktop.hpp"
#include "shell/shell.hpp"
#include "support/runtime.hpp"

namespace lm_desktop {

// The table the shell consults for calls its command boundary admitted: nine names; any other is
// left to the shell. A missing or undecodable argument is refused before the body runs.
shell::CommandHandler commands(const std::shared_ptr<shell::Shell>& app);

// connect: checks that an organization answers at the typed address, keeps it in settings.json
// and shows it. Answers null, or the refusal {"origin": text or null, "reason": ...}.
support::asio::awaitable<shell::Answer> connect(std::shared_ptr<Desktop> desktop, std::shared_ptr<shell::Shell> app,
                                                std::string address);
// current_address: the organization origin without its final "/", or null.
shell::Json current_address(const Desktop& desktop);
// open_organization: shows the organization, or the connect view without one.
void open_organization(Desktop& desktop);

}  // namespace lm_desktop
