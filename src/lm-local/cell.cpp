#include "lm_local/cell.hpp"

#include <nlohmann/json.hpp>

#include "support/cookies.hpp"
#include "support/json.hpp"

namespace lm_local::cell {

namespace http = support::http;
using boost::asio::awaitable;

namespace {

http::Header bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token), http::Sensitive::Yes};
}

http::Header cookie(std::string_view name, std::string_view value) {
  return {"Cookie", support::cookies::cookie_header(name, value), http::Sensitive::Yes};
}

// A request at a path of the organization; a path that does not join (it cannot for an origin
// with a host) is sent as a transport failure so callers handle one kind of failure.
awaitable<Answer> send(http::Client& client, const support::Url& origin, std::string_view path,
                       http::Request request) {
  auto address = at(origin, path);
  if (!address) co_return support::Err(http::Error{http::Error::Kind::Other, std::string(support::text(address.error()))});
  request.url = address->href();
  co_return co_await client.send(std::move(request));
}

// Requests are built outside co_await expressions: GCC 12 miscompiles braced temporaries there.
http::Request make(http::Method method, std::vector<http::Header> headers = {}, Timeout timeout = {}) {
  http::Request request;
  request.method = method;
  request.headers = std::move(headers);
  request.timeout = timeout;
  return request;
}

}  // namespace

std::string_view session_cookie(const support::Url& origin) {
  return origin.scheme() == "https" ? "__Host-lm_session" : "lm_session";
}

std::string_view sign_in_cookie(const support::Url& origin) {
  return origin.scheme() == "https" ? "__Host-lm_sign_in" : "lm_sign_in";
}

support::Result<support::Url, support::UrlError> at(const support::Url& origin, std::string_view path) {
  return origin.join(path);
}

awaitable<Answer> providers(http::Client& client, const support::Url& address) {
  http::Request request = make(http::Method::Get);
  request.url = address.href();
  co_return co_await client.send(std::move(request));
}

bool shows_organization(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  // The whole body, read to its last byte (a zero byte ends nothing), is one JSON array; what
  // its elements hold is the cell's own business.
  auto value = support::json::parse(answer.body, support::json::Duplicates::LastWins);
  return value && value->is_array();
}

awaitable<Answer> begin_sign_in(http::Client& client, support::Url login, std::uint16_t loopback) {
  // Any "loopback" the page put in the login URL is replaced by ours, always the last pair.
  auto pairs = login.query_pairs();
  std::erase_if(pairs, [](const auto& pair) { return pair.first == "loopback"; });
  pairs.emplace_back("loopback", std::to_string(loopback));
  login.set_query_pairs(pairs);
  http::Request request = make(http::Method::Get);
  request.url = login.href();
  co_return co_await client.send(std::move(request));
}

awaitable<Answer> complete_sign_in(http::Client& client, const support::Url& origin, std::string_view query,
                                   std::string_view sign_in_value) {
  auto address = at(origin, "/auth/complete");
  if (!address) co_return support::Err(http::Error{http::Error::Kind::Other, std::string(support::text(address.error()))});
  // The loopback's query goes on unchanged, byte for byte; without one the address ends in "?".
  http::Request request = make(http::Method::Get, {cookie(sign_in_cookie(origin), sign_in_value)});
  request.url = address->href() + "?" + std::string(query);
  co_return co_await client.send(std::move(request));
}

awaitable<Answer> me_by_cookie(http::Client& client, const support::Url& origin, std::string_view token,
                               Timeout timeout) {
  http::Request request = make(http::Method::Get, {cookie(session_cookie(origin), token)}, timeout);
  co_return co_await send(client, origin, "/api/me", std::move(request));
}

awaitable<Answer> me_by_bearer(http::Client& client, const support::Url& origin, std::string_view token,
                               Timeout timeout) {
  http::Request request = make(http::Method::Get, {bearer(token)}, timeout);
  co_return co_await send(client, origin, "/api/me", std::move(request));
}

awaitable<Answer> logout(http::Client& client, const support::Url& origin, std::string_view token, Timeout timeout) {
  http::Request request = make(http::Method::Post, {bearer(token)}, timeout);
  co_return co_await send(client, origin, "/auth/logout", std::move(request));
}

awaitable<Answer> workspaces(http::Client& client, const support::Url& origin, std::string_view token) {
  http::Request request = make(http::Method::Get, {bearer(token)});
  co_return co_await send(client, origin, "/api/workspaces", std::move(request));
}

awaitable<Answer> projects(http::Client& client, const support::Url& origin, std::string_view token,
                           std::string_view workspace) {
  // The identifier is one path segment, whatever characters the cell chose for it; "." and ".."
  // would move the request to another path even percent-encoded, so they are not sent.
  if (workspace == "." || workspace == "..") {
    co_return support::Err(http::Error{http::Error::Kind::Other, "invalid workspace identifier"});
  }
  std::string path = "/api/workspaces/";
  for (unsigned char c : workspace) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      path.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      path += '%';
      path += hex[c >> 4];
      path += hex[c & 15];
    }
  }
  path += "/projects";
  http::Request request = make(http::Method::Get, {bearer(token)});
  co_return co_await send(client, origin, path, std::move(request));
}

awaitable<Answer> model_credential(http::Client& client, const support::Url& origin, std::string_view token,
                                   std::string_view session) {
  http::Request request =
      make(http::Method::Post, {bearer(token), http::Header{"Content-Type", "application/json", http::Sensitive::No}});
  request.body = nlohmann::json{{"session", session}}.dump();
  co_return co_await send(client, origin, "/api/desktop/model-credential", std::move(request));
}

}  // namespace lm_local::cell
