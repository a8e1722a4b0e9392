/*
 * Serves the local HTTP API for the sidecar: a model credential for a bound folder, the
 * organization's folder bindings, and a relay to and from the Chrome extension link. router
 * registers four routes, each capturing the Api by value. Every handler first calls admitted and
 * answers 401 when it fails. Errors are JSON objects with a single "error" member.
 */
#include "lm_local/api.hpp"

#include <array>
#include <charconv>

#include "support/log.hpp"

namespace lm_local::api {

namespace asio = boost::asio;
namespace json = support::json;
using support::server::Request;
using support::server::Response;

namespace {

constexpr std::string_view bearer = "Bearer ";

// Visible ASCII (space included) and tabs only.
bool visible(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // A control byte other than tab, DEL, or any byte above 0x7e rejects the header, so CR or LF
    // never reaches the comparisons.
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Every byte pair is compared before deciding, so the time taken does not tell where the first
// difference lies.
bool same_token(std::string_view given, std::string_view token) {
  // A length mismatch returns at once, so the timing can reveal the length but not the content.
  if (given.size() != token.size()) return false;
  unsigned char differences = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // XOR is zero only for equal bytes, and OR keeps every set bit, so a single difference
    // anywhere makes the result non-zero.
    differences |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return differences == 0;
}

// "127.0.0.1:" and the port in decimal, compared without building the text on every request.
bool is_our_host(std::string_view host, std::uint16_t port) {
  constexpr std::string_view address = "127.0.0.1:";
  if (!host.starts_with(address)) return false;
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  return host.substr(address.size()) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

Response not_the_sidecar() { return error(401, "not the sidecar"); }

// The organization's bindings as a compact JSON array of {"origin", "project", "name", "path"},
// written straight from the list: the most asked route builds no JSON tree and copies no binding.
std::string bindings(const Folders& folders, const std::string& origin) {
  std::string out = "[";
  out.reserve(512);
  folders.each_of(origin, [&](const Binding& binding) {
    // A comma goes before every object but the first: out holds only "[" until the first binding
    // is written.
    if (out.size() > 1) out += ',';
    out += R"({"origin":)";
    json::append_string(out, binding.origin);
    out += R"(,"project":)";
    json::append_string(out, binding.project);
    out += R"(,"name":)";
    json::append_string(out, binding.name);
    out += R"(,"path":)";
    json::append_string(out, binding.path.native());
    out += '}';
  });
  out += ']';
  return out;
}

asio::awaitable<Response> model_credential(Api api, const Request& request, Ask ask) {
  if (!admitted(api, request)) co_return not_the_sidecar();
  auto credentials = api.local->credentials();
  // Without a connected organization there is no origin to check the folder against, so the answer
  // is 409.
  if (!credentials) co_return error(409, "not connected to an organization");
  // The folder comes first: the organization is never asked about a folder not bound to it.
  const std::filesystem::path folder(ask.folder);
  if (!api.local->folders().bound_at(credentials->origin().href(), folder)) {
    co_return error(403, ask.folder + " is not a folder bound to a project");
  }
  auto granted = co_await credentials->for_session(std::move(ask.session));
  if (granted) co_return Response::json_ordered(200, credentials::written(*granted));
  const CredentialError& failure = granted.error();
  const std::string text = failure.text();
  // A bad session answers 400 and a missing sign-in 401; every other failure is logged and answers
  // 502.
  if (std::holds_alternative<CredentialError::NotASession>(failure.value)) co_return error(400, text);
  if (std::holds_alternative<CredentialError::NotSignedIn>(failure.value)) co_return error(401, text);
  support::log::warn(target, "no model credential", {{"err", text}});
  co_return error(502, text);
}

asio::awaitable<Response> folders(Api api, const Request& request) {
  if (!admitted(api, request)) co_return not_the_sidecar();
  const auto credentials = api.local->credentials();
  // With no connected organization the answer is an empty array, not an error.
  if (!credentials) co_return Response::json_ordered(200, json::Ordered::array());
  Response answer = Response::empty(200).with("Content-Type", "application/json");
  answer.body = bindings(api.local->folders(), credentials->origin().href());
  co_return answer;
}

asio::awaitable<Response> events(Api api, std::chrono::milliseconds wait, const Request& request) {
  if (!admitted(api, request)) co_return not_the_sidecar();
  // `api` holds the Local, and with it the hub, until the wait ends.
  auto messages = co_await api.local->chrome()->receive(wait);
  json::Value body{{"linked", api.local->chrome()->linked()}, {"messages", json::Value::array()}};
  for (auto& message : messages) body["messages"].push_back(std::move(message));
  co_return Response::json(200, body);
}

asio::awaitable<Response> send(Api api, const Request& request, json::Value message) {
  if (!admitted(api, request)) co_return not_the_sidecar();
  switch (api.local->chrome()->send(message)) {
    case SendOutcome::Sent: co_return Response::empty(204);
    case SendOutcome::NoLink: co_return error(409, "no extension is linked");
    case SendOutcome::NotAllowed: co_return error(400, "the sidecar may not send that");
    case SendOutcome::TooLarge: co_return error(413, "the message is too large for Chrome");
  }
  co_return error(500, "unknown outcome");
}

}  // namespace

support::Result<Ask, std::string> decode_ask(const Request& request) {
  Ask ask;
  const std::array members{
      json::Member{"session", json::Member::Presence::Required,
                   [&](const json::Value& v) { return json::read_string(v, ask.session); }},
      json::Member{"folder", json::Member::Presence::Required,
                   [&](const json::Value& v) { return json::read_string(v, ask.folder); }},
  };
  // Both members are required: a missing member or a non-string value fails the decode with the
  // reader's error.
  if (auto read = json::read_record(*request.json, "Ask", members); !read) return support::Err{read.error()};
  return ask;
}

bool admitted(const Api& api, const Request& request) {
  const auto host = request.header("Host");
  if (!host || !visible(*host) || !is_our_host(*host, api.port)) return false;
  const auto authorization = request.header("Authorization");
  // The Bearer prefix is matched case-sensitively, with one space. Only the remainder is compared
  // against the Local's token.
  if (!authorization || !visible(*authorization) || !authorization->starts_with(bearer)) return false;
  return same_token(authorization->substr(bearer.size()), api.local->token());
}

Response error(unsigned status, std::string_view text) {
  return Response::json_ordered(status, json::Ordered{{"error", std::string(text)}});
}

std::shared_ptr<support::server::Router> router(Api api, Options options) {
  auto routes = std::make_shared<support::server::Router>();
  routes->post_json<Ask>("/v1/model-credential", decode_ask, [api](const Request& request, Ask ask) {
    return model_credential(api, request, std::move(ask));
  });
  routes->get("/v1/folders", [api](const Request& request) { return folders(api, request); });
  routes->get("/v1/chrome/events",
              [api, wait = options.events_wait](const Request& request) { return events(api, wait, request); });
  // The body is passed on unchanged as the message, and when a key repeats, its last value wins.
  routes->post_json<json::Value>(
      "/v1/chrome/send", [](const Request& request) -> support::Result<json::Value, std::string> { return *request.json; },
      [api](const Request& request, json::Value message) { return send(api, request, std::move(message)); },
      json::Duplicates::LastWins);
  return routes;
}

}  // namespace lm_local::api
