#pragma once
// The commands of the folders view: the organization's projects with the folders bound to them,
// binding a folder chosen in the system's picker, and removing a binding. They share the refusal
// NotBound with open_agent. Nothing here writes to the log.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace lm_local {
class Folders;
}

namespace lm_desktop {

struct Desktop;

namespace agent {

// The refusal of the agent and folder commands.
struct NotBound {
  std::string reason;  // "signed-out", "unreachable", "not-a-folder", "taken" or "agent-off"
  std::optional<std::string> detail;
  // The command's error value: {"detail": text or null, "reason": text}.
  shell::Json into() const;
};

// One workspace or project as the organization lists it.
struct Named {
  std::string id;
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};

// A JSON array of Named (objects with "id" and "name", or arrays of the two), nothing after it.
support::Result<std::vector<Named>, std::string> read_named(std::string_view body);

// GET of `path` at the organization with the person's session token, read as a list of Named.
support::asio::awaitable<support::Result<std::vector<Named>, NotBound>> cell_get(std::shared_ptr<Desktop> desktop,
                                                                                 support::Url origin,
                                                                                 std::string path);


// folders: one row per project of every workspace, with the folder bound to it or null.
support::asio::awaitable<shell::Answer> folders(std::shared_ptr<Desktop> desktop, lm_local::Folders* bindings);
// bind_folder: the picker titled "Folder for <name>", then the binding; null when none was chosen.
support::asio::awaitable<shell::Answer> bind_folder(std::shared_ptr<Desktop> desktop, lm_local::Folders* bindings,
                                                    std::string project, std::string name);
// unbind_folder: removes the project's binding; null.
shell::Answer unbind_folder(const Desktop& desktop, lm_local::Folders* bindings, const std::string& project);

}  // namespace agent
}  // namespace lm_desktop
