/*
 * Builds and wires the local service: create makes an lm_local::Local whose sign-ins go through
 * the app's windows and connects it when an organization is known. connect and folders accept a
 * null Local, and listen starts its API and returns the address together with the Local's token.
 */
#include "lm_desktop/services.hpp"

#include "lm_desktop/window_sign_in.hpp"

namespace lm_desktop::services {

support::Result<std::shared_ptr<lm_local::Local>, std::string> create(std::shared_ptr<support::http::Client> client,
                                                                      std::shared_ptr<shell::Shell> app,
                                                                      const std::filesystem::path& folders_file,
                                                                      const std::optional<support::Url>& organization) {
  auto sign_in = std::make_shared<agent::WindowSignIn>(app);
  auto local = lm_local::Local::create(std::move(client), std::move(sign_in), folders_file);
  if (!local) return support::Err{std::move(local.error())};
  // Without a known organization the Local is returned unconnected.
  if (organization) (*local)->connect(*organization);
  return *local;
}

void connect(const std::shared_ptr<lm_local::Local>& local, const support::Url& origin) {
  if (local) local->connect(origin);
}

// Gives null when there is no Local.
lm_local::Folders* folders(const std::shared_ptr<lm_local::Local>& local) {
  return local ? &local->folders() : nullptr;
}

support::Result<LocalApi, std::string> listen(const std::shared_ptr<lm_local::Local>& local,
                                              const boost::asio::any_io_executor& runtime) {
  auto url = lm_local::Local::listen(local, runtime);
  // A listen failure is reported as the error's message text.
  if (!url) return support::Err{url.error().message()};
  return LocalApi{*url, local->token()};
}

}  // namespace lm_desktop::services
