// What one long line of the harness's output costs the app: a real harness (the test fixture run by
// Node.js) prints a line of many MiB after its ready line, then one short line, and ends; the app
// side is the real harness process code. Reports the peak and the kept growth of this process's
// resident memory and the rate at which the output was read, with debug logging off and on (the
// lines captured, not written).
//
//   bench_harness_output <harness.js> [MiB]      (default 3000)
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lm_local/sidecar.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void result(const std::string& what, double value, const char* unit, const char* aim, bool met) {
  std::printf("result: %-46s %7.2f%-4s aim %s %s\n", what.c_str(), value, unit, aim, verdict(met));
}

struct Measured {
  double peak_mib = 0;
  double kept_mib = 0;
  double rate = 0;  // MiB/s
  bool whole = false;  // the line after the long one reached the log
};

Measured run(const fs::path& fixture, std::size_t mib, bool debug) {
  char pattern[] = "/tmp/lm-bench-harness-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path dir = folder / "harness";
  fs::create_directories(dir / "dist");
  fs::create_symlink(fs::absolute(fixture), dir / "dist" / "desktop-main.js");
  std::ofstream(dir / "behaviour.json") << R"({"after_long": [{"bytes": )" << (mib << 20)
                                        << R"(}], "after": ["after the long line"], "exit_after_ready": {"code": 0}})";

  std::vector<std::string> lines;
  support::log::install({*support::log::Filter::parse(debug ? "lm_local=debug" : "lm_local=info"),
                         support::log::Colour::Off});
  support::log::capture_into(&lines);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  lm_local::SidecarConfig config{"node", dir, folder / "data",
                                 support::Url::parse("https://cell.example.test/").value(),
                                 support::Url::parse("http://127.0.0.1:9/").value(),
                                 "YmVuY2gtdG9rZW4tZm9yLXRoZS1oYXJuZXNzLWZpeHR1", {}};
  const bool peak_known = reset_peak();
  const long before = status_kib("VmRSS");
  Measured out;
  auto task = [](lm_local::SidecarConfig c, Clock::duration& took) -> asio::awaitable<bool> {
    auto started = co_await lm_local::Sidecar::start(std::move(c));
    if (!started) {
      std::fprintf(stderr, "the harness did not start: %s\n", started.error().text().c_str());
      co_return false;
    }
    const auto begun = Clock::now();
    co_await started->ended();
    took = Clock::now() - begun;
    co_await lm_local::Sidecar::stop(std::move(*started));
    co_return true;
  };
  Clock::duration took{};
  const bool ran = asio::co_spawn(io, task(config, took), asio::use_future).get();
  guard.reset();
  for (auto& t : threads) t.join();
  support::log::capture_into(nullptr);
  if (ran) {
    out.peak_mib = peak_known ? static_cast<double>(status_kib("VmHWM") - before) / 1024.0 : -1;
    out.rate = static_cast<double>(mib) / std::chrono::duration<double>(took).count();
    out.whole = !debug || std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.ends_with(" after the long line"); });
    // What the app keeps, not what this program kept of the log.
    std::vector<std::string>().swap(lines);
    out.kept_mib = static_cast<double>(status_kib("VmRSS") - before) / 1024.0;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ran) std::exit(1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <harness.js> [MiB]\n", argv[0]);
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 3000;
  bool all_met = true;
  for (bool debug : {false, true}) {
    const auto m = run(argv[1], mib, debug);
    const std::string name = "harness output, " + std::to_string(mib) + " MiB line, debug " + (debug ? "on" : "off");
    std::printf("%s: peak %+.1f MiB, kept %+.1f MiB, read at %.0f MiB/s%s\n", name.c_str(), m.peak_mib, m.kept_mib,
                m.rate, m.whole ? "" : " (the line after it was not logged)");
    result(name + ", peak", m.peak_mib, "MiB", "<= 16 MiB", m.peak_mib <= 16);
    result(name + ", kept", m.kept_mib, "MiB", "<= 4 MiB", m.kept_mib <= 4);
    all_met = all_met && m.peak_mib <= 16 && m.kept_mib <= 4 && m.whole;
  }
  return all_met ? 0 : 1;
}
