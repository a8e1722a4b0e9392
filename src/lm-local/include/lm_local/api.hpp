#pragma once
// The local API: a small HTTP server on 127.0.0.1 that serves the agent harness. Every route
// answers only requests that name the listener exactly in Host and carry the sidecar token as
// bearer; the framework's own refusals (404, 405, and for JSON bodies 415, 413, 400, 422) come
// first.
//
//   POST /v1/model-credential  {"session", "folder"}  -> {"credential", "expiresAt"}
//   GET  /v1/folders                                  -> the organization's bindings
//   GET  /v1/chrome/events     (long poll)            -> {"linked", "messages"}
//   POST /v1/chrome/send       any JSON value         -> 204, or 409/400/413
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lm_local/local.hpp"
#include "support/http_server.hpp"
#include "support/result.hpp"

namespace lm_local::api {

inline constexpr std::string_view target = "lm_local::api";

// What every route receives.
struct Api {
  std::shared_ptr<Local> local;
  std::uint16_t port = 0;  // the port the listener got
};

// The body of POST /v1/model-credential.
struct Ask {
  std::string session;
  std::string folder;
};
// The object form or the array form of the two texts; a wrong shape is the reader's error text.
support::Result<Ask, std::string> decode_ask(const support::server::Request& request);

// Host is exactly "127.0.0.1:<port>" and Authorization is "Bearer " and the sidecar token; only
// the first value of each header counts. The token is compared in time independent of where it
// differs.
bool admitted(const Api& api, const support::server::Request& request);

// {"error": text} with the status.
support::server::Response error(unsigned status, std::string_view text);

// The four routes, in order, on the state.
std::shared_ptr<support::server::Router> router(Api api, Options options = {});

}  // namespace lm_local::api
