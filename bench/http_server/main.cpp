// Serves one trivial JSON route, GET "/", on 127.0.0.1 for load tests.
//   bench_http_server PORT [THREADS]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "support/http_server.hpp"
#include "support/runtime.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  if (argc < 2) {
    std::cerr << "usage: bench_http_server PORT [THREADS]\n";
    return 2;
  }
  // std::stoi throws on a non-number, and the cast wraps ports above 65535: 70000 becomes 4464.
  auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  // With THREADS absent, 0 is passed on; the count the runtime actually uses is what gets printed
  // below.
  std::size_t threads = argc > 2 ? std::stoul(argv[2]) : 0;
  support::Runtime runtime(threads);
  asio::ip::tcp::acceptor acceptor(runtime.context(), {asio::ip::make_address("127.0.0.1"), port});
  auto router = std::make_shared<support::server::Router>();
  router->get("/", [](const support::server::Request&) -> asio::awaitable<support::server::Response> {
    co_return support::server::Response::json(200, {{"ok", true}, {"service", "larkmoor"}});
  });
  // The acceptor is moved into the detached server coroutine, which owns it from here; the router
  // is shared with it.
  asio::co_spawn(runtime.executor(), support::server::serve(std::move(acceptor), router), asio::detached);
  std::cout << "listening on 127.0.0.1:" << port << " with " << runtime.threads() << " threads" << std::endl;
  // A context of its own only waits for SIGINT or SIGTERM: run() returns once that single wait
  // completes, and main then returns, tearing down the runtime.
  asio::io_context signals_context;
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](auto, int) {});
  signals_context.run();
  return 0;
}
