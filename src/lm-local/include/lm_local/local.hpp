#pragma once
// The local services object: one per process, shared by the app state and the local API. It owns
// what the agent harness is served: the sidecar token that proves a caller is the harness, the
// current organization's model-credential client, the project-folder bindings and the extension
// link hub.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "lm_local/chrome.hpp"
#include "lm_local/credentials.hpp"
#include "lm_local/folders.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_local {

namespace api {
struct Options {
  // How long GET /v1/chrome/events waits for an event when none is queued.
  std::chrono::milliseconds events_wait{25'000};
  // Connections that have not yet sent a complete request with the token: how long each has for
  // a request head, and how many are kept at once (0: the server framework's default).
  std::chrono::milliseconds head_timeout{5'000};
  std::size_t untrusted_limit = 0;
};
}  // namespace api

class Local {
 public:
  // Local::new: opens the bindings at `folders_file`, creates an empty hub and makes the sidecar
  // token. Fails only when the random source gives no bytes: without a token nobody could be
  // admitted, so the local API must not run.
  static support::Result<std::shared_ptr<Local>, std::string> create(std::shared_ptr<support::http::Client> client,
                                                                     std::shared_ptr<SignIn> sign_in,
                                                                     const std::filesystem::path& folders_file);

  // Puts a new model-credential client for the origin in place, with an empty cache, also when
  // the origin is unchanged.
  void connect(const support::Url& origin);
  // The organization of the current credentials; none before the first connect.
  std::optional<support::Url> origin() const;
  // The current credentials, copied under the lock; none before the first connect.
  std::shared_ptr<Credentials> credentials() const;

  // Binds 127.0.0.1 at a port the system chooses and serves the local API there on `executor`
  // for the life of the process. Answers "http://127.0.0.1:<port>/".
  static support::Result<std::string, std::error_code> listen(const std::shared_ptr<Local>& local,
                                                              const boost::asio::any_io_executor& executor,
                                                              api::Options options = {});

  const std::shared_ptr<support::http::Client>& client() const { return client_; }
  const std::shared_ptr<SignIn>& sign_in() const { return sign_in_; }
  Folders& folders() { return folders_; }
  const Folders& folders() const { return folders_; }
  const std::shared_ptr<Chrome>& chrome() const { return chrome_; }
  // The sidecar token: 43 characters, fixed for the process, kept only in memory.
  const std::string& token() const { return token_; }

  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

 private:
  Local(std::shared_ptr<support::http::Client> client, std::shared_ptr<SignIn> sign_in,
        const std::filesystem::path& folders_file, std::string token);

  const std::shared_ptr<support::http::Client> client_;
  const std::shared_ptr<SignIn> sign_in_;
  mutable std::shared_mutex credentials_mutex_;
  std::shared_ptr<Credentials> credentials_;  // guarded by credentials_mutex_
  Folders folders_;
  const std::shared_ptr<Chrome> chrome_;
  const std::string token_;
};

}  // namespace lm_local
