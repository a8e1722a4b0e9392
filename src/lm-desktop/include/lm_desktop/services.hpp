#pragma once
// The local services at start-up and on connect: the shared Local with the main window's sign-in
// as its session-token provider, and the local API it serves.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lm_desktop/local_api.hpp"
#include "lm_local/local.hpp"
#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_desktop::services {

// Local::new with a WindowSignIn on `app`, then Local::connect when an organization is known.
// Fails only when no sidecar token could be made.
support::Result<std::shared_ptr<lm_local::Local>, std::string> create(std::shared_ptr<support::http::Client> client,
                                                                      std::shared_ptr<shell::Shell> app,
                                                                      const std::filesystem::path& folders_file,
                                                                      const std::optional<support::Url>& organization);
// Local::connect: the local services work for another organization from now on.
void connect(const std::shared_ptr<lm_local::Local>& local, const support::Url& origin);
// The project-folder bindings of the local services; null without them.
lm_local::Folders* folders(const std::shared_ptr<lm_local::Local>& local);
// Local::listen on the runtime: the local API's URL and the sidecar token.
support::Result<LocalApi, std::string> listen(const std::shared_ptr<lm_local::Local>& local,
                                              const boost::asio::any_io_executor& runtime);

}  // namespace lm_desktop::services
