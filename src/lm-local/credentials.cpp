/*
 * Hands out model credentials per harness session. for_session checks the name and takes the
 * current session token from SignIn. It answers from a mutex-guarded cache when the entry was
 * obtained with that same token and outlives the margin. Otherwise it asks the cell, maps the
 * status to a CredentialError and caches the decoded result. The lock is taken twice, once around
 * the lookup and once around the store, never across the awaited request, so two concurrent
 * callers for one name may both ask the cell and the later store wins.
 */
#include "lm_local/credentials.hpp"

#include <array>

#include "lm_local/cell.hpp"
#include "support/utf8.hpp"

namespace lm_local {

namespace http = support::http;
using boost::asio::awaitable;
using support::time::DateTime;

namespace {

constexpr std::string_view prefix = "session-";
// The prefix plus 36 characters; is_session_name checks both the total length and the prefix.
constexpr std::size_t name_length = 44;

// The default clock when the constructor is given an empty Clock: system time cast to nanoseconds
// and tagged as UTC.
DateTime system_now() {
  return DateTime::utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

std::string CredentialError::text() const {
  struct Text {
    std::string operator()(const NotASession& e) const {
      return support::json::quote(e.name) + " is not one of the sidecar's sessions";
    }
    std::string operator()(const NotSignedIn&) const { return "not signed in to the organization"; }
    std::string operator()(const Refused& e) const { return "the organization refused: " + e.text; }
    std::string operator()(const NoAnswer& e) const { return "the organization did not answer: " + e.error.text; }
  };
  return std::visit(Text{}, value);
}

namespace credentials {

bool is_session_name(std::string_view name) {
  if (name.size() != name_length || name.substr(0, prefix.size()) != prefix) return false;
  // Only the 36 characters after the prefix are checked, each against hex digits of either case or
  // "-".
  for (char c : name.substr(prefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

support::Result<Granted, std::string> decode(std::string_view body) {
  Granted granted;
  const std::array members{
      support::json::Member{"credential", support::json::Member::Presence::Required,
                            [&](const support::json::Value& v) { return support::json::read_string(v, granted.credential); }},
      support::json::Member{"expiresAt", support::json::Member::Presence::Required,
                            [&](const support::json::Value& v) { return support::json::read_date_time(v, granted.expires_at); }},
  };
  if (auto read = support::json::read_record_text(body, "Granted", members); !read) return support::Err{read.error()};
  return granted;
}

support::json::Ordered written(const Granted& granted) {
  return support::json::Ordered{{"credential", granted.credential}, {"expiresAt", granted.expires_at.text()}};
}

}  // namespace credentials

Credentials::Credentials(std::shared_ptr<http::Client> client, support::Url origin, std::shared_ptr<SignIn> sign_in,
                         Clock clock)
    : client_(std::move(client)),
      origin_(std::move(origin)),
      sign_in_(std::move(sign_in)),
      clock_(clock ? std::move(clock) : Clock(system_now)) {}

awaitable<support::Result<Granted, CredentialError>> Credentials::for_session(std::string name) {
  using Answer = support::Result<Granted, CredentialError>;
  if (!credentials::is_session_name(name)) co_return Answer(support::Err{CredentialError{CredentialError::NotASession{name}}});

  // Asked afresh every time: signing in again must never be answered from an older token's cache.
  auto token = co_await sign_in_->token();
  if (!token) co_return Answer(support::Err{CredentialError{CredentialError::NotSignedIn{}}});

  const DateTime now = clock_();
  {
    std::lock_guard lock(mutex_);
    if (auto it = granted_.find(name); it != granted_.end()) {
      const Entry& entry = it->second;
      // Both the bearer and the remaining lifetime must hold. With a 60 s margin, an expiry of
      // 12:01:30 and a now of 12:00:30 give 12:00:30 > 12:00:30, which is false, so the cell is
      // asked again. At 12:00:29 the cached credential is returned.
      if (entry.bearer == *token && entry.granted.expires_at.plus(-credentials::margin) > now) {
        co_return Answer(entry.granted);
      }
    }
  }

  // The cell takes the 36-character identifier without its "session-" prefix.
  const std::string session = name.substr(prefix.size());
  auto answer = co_await cell::model_credential(*client_, origin_, *token, session);
  if (!answer) co_return Answer(support::Err{CredentialError{CredentialError::NoAnswer{std::move(answer.error())}}});

  const http::Response& response = *answer;
  // A 401 means the token was rejected, so it reads as not signed in rather than a refusal. Any
  // other status outside 200–299 becomes Refused, with the status line and the body converted
  // lossily to UTF-8.
  if (response.status == 401) co_return Answer(support::Err{CredentialError{CredentialError::NotSignedIn{}}});
  if (response.status < 200 || response.status > 299) {
    co_return Answer(support::Err{CredentialError{CredentialError::Refused{response.status_line() + ": " + support::utf8::lossy(response.body)}}});
  }
  auto granted = credentials::decode(response.body);
  if (!granted) {
    // A 2xx body that does not decode is reported like a transport failure, carrying the reader's
    // error text.
    co_return Answer(support::Err{CredentialError{CredentialError::NoAnswer{http::Error{http::Error::Kind::Other, granted.error()}}}});
  }

  {
    std::lock_guard lock(mutex_);
    // Expired entries of every session are pruned only here, on a successful fetch, using the time
    // read before the request.
    std::erase_if(granted_, [&](const auto& item) { return item.second.granted.expires_at <= now; });
    granted_.insert_or_assign(name, Entry{*granted, std::move(*token)});
  }
  co_return Answer(std::move(*granted));
}

}  // namespace lm_local
