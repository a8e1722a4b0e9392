#pragma once
// The session-token provider of the desktop: the signed-in person's token is the organization's
// session cookie in the main window, read afresh at every call.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lm_local/credentials.hpp"
#include "shell/shell.hpp"

namespace lm_desktop {

struct Desktop;

namespace agent {

// The value of the organization's session cookie in the main window ("__Host-lm_session" for https
// origins, "lm_session" otherwise); none without a main window, an organization, the cookie, or
// when the cookie store fails. An empty value is an empty token.
boost::asio::awaitable<std::optional<std::string>> session_token(std::shared_ptr<Desktop> desktop);

class WindowSignIn final : public lm_local::SignIn {
 public:
  // The shell is held weakly: it holds the app state, which holds the local services, which hold
  // this provider.
  explicit WindowSignIn(const std::shared_ptr<shell::Shell>& app) : app_(app) {}
  // The desktop state from the shell, then its session token; none before the state is there.
  boost::asio::awaitable<std::optional<std::string>> token() override;

 private:
  std::weak_ptr<shell::Shell> app_;
};

}  // namespace agent

}  // namespace lm_desktop
