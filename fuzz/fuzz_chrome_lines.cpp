// Lines from a linked extension through the hub: only objects of the four event types reach the
// harness, and the link's end is told exactly once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lm_local/chrome.hpp"

// The cap keeps the origin line plus the input inside the enlarged socket buffers, so the single
// blocking send below finishes before the hub has read anything.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60'000) return 0;
  // Built once for the fuzzer's life and put before every input, so the hub first sees the
  // extension whose id "fuzz" is allowed below, and every fuzzed line arrives on a linked
  // connection.
  static const std::string origin = lm_local::chrome::origin_line("chrome-extension://fuzz/");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int room = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::string bytes = origin;
  bytes.append(reinterpret_cast<const char*>(data), size);
  // The whole stream is written up front, and the write side is then shut, so the hub meets end of
  // input right after the last fuzzed byte and the link ends.
  if (::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::shutdown(fds[1], SHUT_WR);

  auto hub = std::make_shared<lm_local::Chrome>();
  hub->allow({"fuzz"});
  boost::asio::io_context runtime(1);
  lm_local::chrome::Socket socket(runtime, boost::asio::local::stream_protocol(), fds[0]);
  boost::asio::co_spawn(runtime, lm_local::Chrome::serve(hub, std::move(socket)), boost::asio::detached);
  // The first run drives serve until the link closes; restart is needed because a run that has
  // returned leaves the context stopped, and a second run would otherwise return at once.
  runtime.run();
  runtime.restart();

  std::vector<support::json::Value> events;
  // A zero wait collects only what the hub has already queued.
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> { events = co_await hub->receive(std::chrono::milliseconds(0)); },
      boost::asio::detached);
  runtime.run();
  ::close(fds[1]);

  // Once input has ended, the hub must no longer report a link.
  if (hub->linked()) std::abort();
  // The last event must be exactly the unlinked notice, and the loop below lets no earlier event
  // be anything but the four event types, so the end is told once.
  if (events.empty() || events.back() != support::json::Value{{"type", "unlinked"}}) std::abort();
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& event = events[i];
    if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) std::abort();
    auto type = event["type"].get<std::string>();
    if (type != "hello" && type != "shared" && type != "unshared" && type != "answer") std::abort();
  }
  return 0;
}
