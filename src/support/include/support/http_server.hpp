#pragma once
// A small HTTP/1.1 server (Boost.Beast) serving a router of method and exact path on a TCP
// acceptor that the caller has bound:
//
//   auto router = std::make_shared<support::server::Router>();
//   router->get("/v1/folders", [state](const Request& r) -> asio::awaitable<Response> { ... });
//   router->post_json<Ask>("/v1/model-credential", decode_ask, [state](const Request& r, Ask ask) ...);
//   asio::co_spawn(runtime.executor(), support::server::serve(std::move(acceptor), router),
//                  asio::bind_cancellation_slot(stop.slot(), on_end));
//
// The framework answers on its own, before any route runs: 404 (empty body) for a path no route
// has, 405 with an Allow header for a known path and another method, and for routes that take a
// JSON body, in this order, 415 (no JSON content type), 413 (body over the limit), 400 (not valid
// JSON) and 422 (the route's decoder refused it); these are plain text. A GET route also answers
// HEAD, with the same headers and no body.
//
// What a peer can make the server hold is bounded: a request's head (request line and headers) by
// the header limit (431 when over), its body by the body limit (413), and everything else a body
// brings (each chunk-size line with its extensions, the trailers) must fit the connection's read
// buffer, which is as large as the header limit (413 when over). A Transfer-Encoding other than
// "chunked" alone gets 400. Each of these answers closes the connection. A request that breaks
// the protocol otherwise, or stalls, closes its connection without an answer; the server goes on.
//
// A connection is trusted once it has sent a complete request that Options::trusts accepts. Until
// then it has a short time for each request head, and only so many untrusted connections are
// kept: a new one pushes out the oldest that waits for its peer. While many pushed-out ones have
// not closed yet, and when the process is out of descriptors, the server waits before it accepts
// more (the connections wait in the listen queue).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "support/json.hpp"
#include "support/result.hpp"

namespace support::server {

using Verb = boost::beast::http::verb;
using Fields = boost::beast::http::fields;

// What a route sees of a request; valid while its handler runs.
struct Request {
  Verb method;                            // HEAD when a GET route answers a HEAD request
  std::string_view target;                // as received: path and query
  std::string_view path;                  // the target up to the first "?"
  std::optional<std::string_view> query;  // after the first "?"; none without one
  const Fields& headers;
  std::string_view body;
  const json::Value* json = nullptr;  // the parsed body, for routes that take JSON

  // The first value of a header, or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response empty(unsigned status);
  // text/plain; charset=utf-8
  static Response text(unsigned status, std::string body);
  // application/json, compact (keys sorted, or in the caller's order). Throws nlohmann's
  // type_error for text that is not UTF-8; the framework then answers 500.
  static Response json(unsigned status, const json::Value& value);
  static Response json_ordered(unsigned status, const json::Ordered& value);
  Response& with(std::string name, std::string value) &;
  Response&& with(std::string name, std::string value) &&;
};

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// Reads a route's record from a request whose body is valid JSON (Request::json and
// Request::body are set); an error text means 422.
template <typename T>
using Decoder = std::function<Result<T, std::string>(const Request&)>;

class Router {
 public:
  // A route runs after the framework's checks; its body is read but not judged.
  Router& route(Verb method, std::string path, Handler handler);
  Router& get(std::string path, Handler handler) { return route(Verb::get, std::move(path), std::move(handler)); }
  Router& post(std::string path, Handler handler) { return route(Verb::post, std::move(path), std::move(handler)); }

  // A POST route that takes a JSON body, checked and decoded before the handler runs. A key given
  // twice in one object is refused (422) unless duplicates is LastWins (free values passed on).
  template <typename T>
  Router& post_json(std::string path, Decoder<T> decode,
                    std::function<boost::asio::awaitable<Response>(const Request&, T)> handler,
                    json::Duplicates duplicates = json::Duplicates::Refuse) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    return json_route(Verb::post, std::move(path), duplicates, [decode = std::move(decode), h](const Request& r) -> Result<Ready, std::string> {
      auto value = decode(r);
      if (!value) return Err{std::move(value.error())};
      auto boxed = std::make_shared<T>(std::move(*value));
      return Ready([h, boxed, &r] { return (*h)(r, std::move(*boxed)); });
    });
  }

  // A decoded request, ready to run.
  using Ready = std::function<boost::asio::awaitable<Response>()>;
  using JsonStep = std::function<Result<Ready, std::string>(const Request&)>;
  Router& json_route(Verb method, std::string path, json::Duplicates duplicates, JsonStep step);

  struct Route {
    Verb method;
    std::string path;
    Handler handler;   // set for plain routes
    JsonStep json;     // set for JSON routes
    json::Duplicates duplicates = json::Duplicates::Refuse;
  };
  struct Match {
    const Route* route = nullptr;  // none: see allow
    std::string allow;             // the methods of a known path ("GET, HEAD"); empty: unknown path
  };
  Match find(Verb method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

struct Options {
  std::chrono::milliseconds read_timeout{30'000};  // before every read, idle keep-alive included
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2'097'152;
  std::string log_target = "support::http_server";
  // How long a connection that is not trusted yet has for a whole request head.
  std::chrono::milliseconds head_timeout{5'000};
  // How many connections that are not trusted yet are kept at once; 0: an eighth of the process's
  // descriptor limit, at least 64 and at most 512 (default_untrusted_limit).
  std::size_t untrusted_limit = 0;
  // Whether a complete request makes its connection trusted; unset: every complete request does.
  std::function<bool(const Request&)> trusts;
};

// The number of untrusted connections a server keeps when Options::untrusted_limit is 0.
std::size_t default_untrusted_limit();

// Serves the router on the acceptor, one coroutine per connection, until the acceptor fails or
// the awaiting coroutine is cancelled (a cancellation slot bound at co_spawn); then closes the
// connections still open. Answers the acceptor's error, or success when it was stopped.
boost::asio::awaitable<boost::system::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                        std::shared_ptr<const Router> router, Options options = {});

}  // namespace support::server
