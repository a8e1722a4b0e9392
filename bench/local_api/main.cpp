// Serves the app's real local API on 127.0.0.1 for load tests: one organization connected, three
// folders bound to it, so GET /v1/folders answers a realistic list. Prints the port and the bearer
// token on the first line of standard output, then serves until terminated.
//   bench_local_api [THREADS] [EVENTS_WAIT_MS]
// THREADS 0 (the default) sizes the runtime as the app does.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lm_local/local.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace {

class NoSignIn final : public lm_local::SignIn {
 public:
  boost::asio::awaitable<std::optional<std::string>> token() override { co_return std::nullopt; }
};

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace fs = std::filesystem;
  const std::size_t threads = argc > 1 ? std::stoul(argv[1]) : 0;
  const std::chrono::milliseconds wait(argc > 2 ? std::stol(argv[2]) : 25'000);

  const fs::path scratch = fs::temp_directory_path() / ("lm-bench-local-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  auto client = support::http::Client::create({});
  if (!client) {
    std::cerr << "no HTTP client\n";
    return 1;
  }
  auto local = lm_local::Local::create(*client, std::make_shared<NoSignIn>(), scratch / "folders.json");
  if (!local) {
    std::cerr << local.error() << "\n";
    return 1;
  }
  (*local)->connect(*support::Url::parse("https://acme.larkmoor.test"));
  const std::string origin = (*local)->origin()->href();
  for (const char* name : {"atlas", "borealis", "cirrus"}) {
    fs::create_directories(scratch / name);
    if (!(*local)->folders().bind(origin, std::string("p-") + name, name, scratch / name)) {
      std::cerr << "could not bind " << name << "\n";
      return 1;
    }
  }

  support::Runtime runtime(threads);
  auto url = lm_local::Local::listen(*local, runtime.executor(), {.events_wait = wait});
  if (!url) {
    std::cerr << "could not listen: " << url.error().message() << "\n";
    return 1;
  }
  unsigned port = 0;
  std::sscanf(url->c_str(), "http://127.0.0.1:%u/", &port);
  std::cout << port << " " << (*local)->token() << " " << runtime.threads() << std::endl;

  asio::io_context signals_context;
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([](auto, int) {});
  signals_context.run();
  runtime.stop();
  fs::remove_all(scratch);
  return 0;
}
