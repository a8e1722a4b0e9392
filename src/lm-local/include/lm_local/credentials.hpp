#pragma once
// Model credentials for the agent harness: the organization hands them out only to the signed-in
// person, so the app asks for them with the person's session token and keeps each one, per
// harness session, while it stays valid for more than another minute.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace lm_local {

// Where the signed-in person's session token comes from. Called from any thread of the runtime;
// answers nothing when nobody is signed in.
class SignIn {
 public:
  virtual ~SignIn() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> token() = 0;
};

// A model credential as the organization gave it.
struct Granted {
  std::string credential;
  support::time::DateTime expires_at;  // "expiresAt" on the wire

  friend bool operator==(const Granted&, const Granted&) = default;
};

struct CredentialError {
  struct NotASession {
    std::string name;  // as the harness sent it
  };
  struct NotSignedIn {};
  struct Refused {
    std::string text;  // "403 Forbidden: <body>"
  };
  struct NoAnswer {
    support::http::Error error;
  };
  std::variant<NotASession, NotSignedIn, Refused, NoAnswer> value;

  std::string text() const;
};

// The model-credential client of one organization, with its cache.
class Credentials {
 public:
  // The current time in UTC; replaceable so the expiry margin can be tested exactly.
  using Clock = std::function<support::time::DateTime()>;

  Credentials(std::shared_ptr<support::http::Client> client, support::Url origin, std::shared_ptr<SignIn> sign_in,
              Clock clock = {});
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // A credential for the harness session `name`: from the cache while it stays valid for more
  // than another 60 seconds and was obtained with the current session token, otherwise asked of
  // the organization. The cache lock is never held across the request.
  boost::asio::awaitable<support::Result<Granted, CredentialError>> for_session(std::string name);

  const support::Url& origin() const { return origin_; }

 private:
  struct Entry {
    Granted granted;
    std::string bearer;  // the session token it was obtained with
  };

  const std::shared_ptr<support::http::Client> client_;
  const support::Url origin_;
  const std::shared_ptr<SignIn> sign_in_;
  const Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> granted_;  // guarded by mutex_
};

namespace credentials {

// How long before its expiry a cached credential is no longer handed out.
inline constexpr std::chrono::seconds margin{60};

// "session-" and 36 characters, each an ASCII hexadecimal digit or "-".
bool is_session_name(std::string_view name);

// A success answer's body: {"credential": text, "expiresAt": RFC 3339 text} (other members
// ignored), or the array of the two; the reader's error text otherwise.
support::Result<Granted, std::string> decode(std::string_view body);

// {"credential": ..., "expiresAt": ...} with the expiry written back in RFC 3339.
support::json::Ordered written(const Granted& granted);

}  // namespace credentials

}  // namespace lm_local
