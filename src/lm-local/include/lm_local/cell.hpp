#pragma once
// Every request the app makes of the organization's cell, in one place. Each call sends exactly
// what the cell expects and hands the answer back; what an answer means is decided here only
// where the meaning is the cell's contract (the organization check), elsewhere by the caller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_local::cell {

using Answer = support::Result<support::http::Response, support::http::Error>;
using Timeout = std::optional<std::chrono::milliseconds>;

// The session cookie: "__Host-lm_session" for https origins, "lm_session" otherwise.
std::string_view session_cookie(const support::Url& origin);
// The sign-in cookie of an attempt: "__Host-lm_sign_in" for https origins, "lm_sign_in" otherwise.
std::string_view sign_in_cookie(const support::Url& origin);

// The address of an absolute path at the organization ("/auth/providers").
support::Result<support::Url, support::UrlError> at(const support::Url& origin, std::string_view path);

// GET "/auth/providers" at an address `at` gave, with nothing beyond the client's own headers.
boost::asio::awaitable<Answer> providers(support::http::Client& client, const support::Url& address);
// The answer shows an organization: a 2xx whose whole body is one JSON array, with nothing but
// JSON white space around it.
bool shows_organization(const support::http::Response& answer);

// GET the login URL with the query pair "loopback" set to the loopback port.
boost::asio::awaitable<Answer> begin_sign_in(support::http::Client& client, support::Url login,
                                             std::uint16_t loopback);
// GET "/auth/complete" with the loopback request's query unchanged and the attempt's sign-in cookie.
boost::asio::awaitable<Answer> complete_sign_in(support::http::Client& client, const support::Url& origin,
                                                std::string_view query, std::string_view sign_in_value);
// GET "/api/me" with the main window's session cookie.
boost::asio::awaitable<Answer> me_by_cookie(support::http::Client& client, const support::Url& origin,
                                            std::string_view token, Timeout timeout = {});
// GET "/api/me" with the kept token as bearer.
boost::asio::awaitable<Answer> me_by_bearer(support::http::Client& client, const support::Url& origin,
                                            std::string_view token, Timeout timeout = {});
// POST "/auth/logout" with the token as bearer; a 2xx ends that session.
boost::asio::awaitable<Answer> logout(support::http::Client& client, const support::Url& origin,
                                      std::string_view token, Timeout timeout = {});
// GET "/api/workspaces" with the session token as bearer.
boost::asio::awaitable<Answer> workspaces(support::http::Client& client, const support::Url& origin,
                                          std::string_view token);
// GET "/api/workspaces/<id>/projects" with the session token as bearer.
boost::asio::awaitable<Answer> projects(support::http::Client& client, const support::Url& origin,
                                        std::string_view token, std::string_view workspace);
// POST "/api/desktop/model-credential" with the session token as bearer and {"session": id}.
boost::asio::awaitable<Answer> model_credential(support::http::Client& client, const support::Url& origin,
                                                std::string_view token, std::string_view session);

}  // namespace lm_local::cell
