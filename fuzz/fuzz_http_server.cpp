// Arbitrary bytes as one connection's input to the HTTP server: it must answer or close the
// connection, never crash, and go on serving the next one.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include "support/http_server.hpp"
#include "support/json.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::server::Request;
using support::server::Response;

// The body the JSON route expects; both members are required.
struct Ask {
  std::string session;
  std::string folder;
};

// Fills an Ask member by member through the strict record reader; the reader's error text becomes
// the Err.
support::Result<Ask, std::string> decode_ask(const Request& r) {
  Ask ask;
  const support::json::Member members[] = {
      {"session", support::json::Member::Presence::Required, [&](const support::json::Value& v) { return support::json::read_string(v, ask.session); }},
      {"folder", support::json::Member::Presence::Required, [&](const support::json::Value& v) { return support::json::read_string(v, ask.folder); }},
  };
  if (auto ok = support::json::read_record(*r.json, "Ask", members); !ok) return support::Err{ok.error()};
  return ask;
}

// One server on a loopback port, started once and fed by the same single-threaded context that
// runs each test connection.
struct Fixture {
  asio::io_context context{1};
  unsigned short port = 0;

  Fixture() {
    // Port 0 lets the system pick a free port; it is read back on the next line for the client to
    // use.
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    auto router = std::make_shared<support::server::Router>();
    router->get("/v1/folders", [](const Request&) -> asio::awaitable<Response> {
      co_return Response::json(200, support::json::Value::array());
    });
    router->get("/echo", [](const Request& r) -> asio::awaitable<Response> {
      // Echoes the query and the Host header, so the parsed forms of both reach a response body.
      co_return Response::text(200, std::string(r.query.value_or("")) + std::string(r.header("host").value_or("")));
    });
    router->post("/plain", [](const Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(r.body.size()));
    });
    router->post_json<Ask>("/v1/model-credential", decode_ask, [](const Request&, Ask ask) -> asio::awaitable<Response> {
      co_return Response::json(200, {{"session", ask.session}, {"folder", ask.folder}});
    });
    // Small limits (1 s read timeout, 4096 header bytes, 65536 body bytes) put fuzzed inputs near
    // the edges where requests are cut off.
    asio::co_spawn(context,
                   support::server::serve(std::move(acceptor), router,
                                          {.read_timeout = std::chrono::seconds(1), .header_limit = 4096, .body_limit = 65536}),
                   asio::detached);
  }
};

// Plays the client: sends the input, half-closes, then drains whatever the server answers until
// the server closes or an error ends the read.
asio::awaitable<void> one_connection(unsigned short port, const std::uint8_t* data, std::size_t size) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
  if (connect_ec) co_return;
  co_await asio::async_write(socket, asio::buffer(data, size), tuple);
  boost::system::error_code ec;
  // Without the half-close the server would wait for more input until its read timeout.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
    if (read_ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created on the first input and never deleted, so the server and its port last across all
  // inputs.
  static Fixture* fixture = new Fixture();
  bool done = false;
  // The server's accept loop never finishes, so run() would not return; run_one is repeated until
  // this connection's completion handler sets done.
  asio::co_spawn(fixture->context, one_connection(fixture->port, data, size), [&](std::exception_ptr) { done = true; });
  while (!done) fixture->context.run_one();
  return 0;
}
