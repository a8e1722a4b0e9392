#include "lm_local/cell.hpp"

#include <nlohmann/json.hpp>

#include "support/cookies.hpp"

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

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  co_return co_await client.send({.method = http::Method::Get, .url = address.href()});
}

bool shows_organization(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  std::string_view body = answer.body;
  while (!body.empty() && json_space(body.front())) body.remove_prefix(1);
  // Only an array counts; checking the first byte also keeps out a byte-order mark, which the
  // JSON library would otherwise skip.
  if (body.empty() || body.front() != '[') return false;
  return nlohmann::json::accept(body);
}

awaitable<Answer> begin_sign_in(http::Client& client, support::Url login, std::uint16_t loopback) {
  login.append_query_pair("loopback", std::to_string(loopback));
  co_return co_await client.send({.method = http::Method::Get, .url = login.href()});
}

awaitable<Answer> complete_sign_in(http::Client& client, const support::Url& origin, std::string_view query,
                                   std::string_view sign_in_value) {
  auto address = at(origin, "/auth/complete");
  if (!address) co_return support::Err(http::Error{http::Error::Kind::Other, std::string(support::text(address.error()))});
  // The loopback's query goes on unchanged, byte for byte.
  std::string url = address->href();
  if (!query.empty()) url += "?" + std::string(query);
  co_return co_await client.send(
      {.method = http::Method::Get, .url = std::move(url), .headers = {cookie(sign_in_cookie(origin), sign_in_value)}});
}

awaitable<Answer> me_by_cookie(http::Client& client, const support::Url& origin, std::string_view token,
                               Timeout timeout) {
  co_return co_await send(client, origin, "/api/me",
                          {.method = http::Method::Get, .headers = {cookie(session_cookie(origin), token)}, .timeout = timeout});
}

awaitable<Answer> me_by_bearer(http::Client& client, const support::Url& origin, std::string_view token,
                               Timeout timeout) {
  co_return co_await send(client, origin, "/api/me",
                          {.method = http::Method::Get, .headers = {bearer(token)}, .timeout = timeout});
}

awaitable<Answer> logout(http::Client& client, const support::Url& origin, std::string_view token, Timeout timeout) {
  co_return co_await send(client, origin, "/auth/logout",
                          {.method = http::Method::Post, .headers = {bearer(token)}, .timeout = timeout});
}

awaitable<Answer> workspaces(http::Client& client, const support::Url& origin, std::string_view token) {
  co_return co_await send(client, origin, "/api/workspaces", {.method = http::Method::Get, .headers = {bearer(token)}});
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
  co_return co_await send(client, origin, path, {.method = http::Method::Get, .headers = {bearer(token)}});
}

awaitable<Answer> model_credential(http::Client& client, const support::Url& origin, std::string_view token,
                                   std::string_view session) {
  nlohmann::json body = {{"session", session}};
  co_return co_await send(client, origin, "/api/desktop/model-credential",
                          {.method = http::Method::Post,
                           .headers = {bearer(token), {"Content-Type", "application/json"}},
                           .body = body.dump()});
}

}  // namespace lm_local::cell
