#pragma once
// The parts of the app state whose owners come later: the local services. Each type here holds
// only what start-up sets; its module replaces it with the whole.
#include <cstdint>
#include <optional>
#include <variant>
#include <string>

#include "support/url.hpp"

namespace lm_local {
class Local;    // the local services object
class Sidecar;  // the running agent harness
class Folders;  // the project-folder bindings
}  // namespace lm_local

namespace lm_desktop {

namespace kept {
class Store;  // the kept-session store, keyed by the organization origin (lm_desktop/kept.hpp)
}  // namespace kept

// What the local API reported when it started: its URL and the sidecar token.
struct LocalApi {
  std::string url;
  std::string token;
};

}  // namespace lm_desktop

// ---------------------------------------------------------------------------------------------
// Steps of start-up and calls of the handlers whose bodies come with the sign-in, the local
// services, the browser-extension bridge and the updates. Until then each one
// does nothing (or answers what an app without that feature would).
#include <memory>

#include "lm_desktop/sign_in.hpp"
#include "shell/shell.hpp"
#include "support/runtime.hpp"
#include "lm_desktop/update.hpp"  // the update gate, task and install at exit

namespace support::http {
class Client;
}

namespace lm_desktop {

struct Desktop;

namespace services {
// Local::new and Local::connect: the local services, told the known organization.
std::shared_ptr<lm_local::Local> create(std::shared_ptr<support::http::Client> client,
                                        std::shared_ptr<shell::Shell> app,
                                        const std::filesystem::path& folders_file,
                                        const std::optional<support::Url>& organization);
// Local::connect: makes the local services work for another organization.
void connect(const std::shared_ptr<lm_local::Local>& local, const support::Url& origin);
// Local.folders: the project-folder bindings of the local services; null without them.
lm_local::Folders* folders(const std::shared_ptr<lm_local::Local>& local);
// Local::listen: starts the local API; the caller waits for it.
support::Result<LocalApi, std::string> listen(const std::shared_ptr<lm_local::Local>& local);
}  // namespace services

namespace chrome {
// The extension link: the accepted list (empty), the link socket and the host manifests.
void link(const std::shared_ptr<lm_local::Local>& local);
}  // namespace chrome


}  // namespace lm_desktop
