#pragma once
// The browser-extension bridge: the link hub `Chrome` that the running app serves on its link
// socket, and the relay that a browser starts to reach it.
//
// Line protocol on the link socket: UTF-8, one JSON value per line, "\n" after each; a "\r" before
// the "\n" is dropped on reading and a last line without "\n" still counts. The first line of a
// connection is {"origin":"chrome-extension://<id>/","type":"origin"}.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/json.hpp"
#include "support/result.hpp"

namespace lm_local {

namespace chrome {

inline constexpr std::string_view target = "lm_local::chrome";

// The largest message the relay takes from the browser, and the largest it hands to it.
inline constexpr std::size_t from_browser_limit = 8'388'608;
inline constexpr std::size_t to_browser_limit = 1'048'576;
// The largest compact text the hub sends to an extension.
inline constexpr std::size_t send_limit = 1'048'576;
// Events kept for the harness, by count and by the total size of their texts; older ones make
// room for newer ones. A line longer than the byte limit is never kept.
inline constexpr std::size_t event_limit = 1'000;
inline constexpr std::size_t event_bytes_limit = 64 * 1'048'576;
// The longest first line that is taken for an origin line; a longer one closes the connection
// as soon as it is that long, like any other bad first line.
inline constexpr std::size_t origin_line_limit = 4'096;
// How much of an origin the app does not know goes into the log.
inline constexpr std::size_t logged_origin_limit = 200;
// Reads of link-socket lines go through buffers of this size.
inline constexpr std::size_t read_chunk = 8'192;

// The origin line a relay writes first, "\n" included.
std::string origin_line(std::string_view origin);

using Stream = boost::asio::posix::stream_descriptor;
using Socket = boost::asio::local::stream_protocol::socket;

// The relay's two directions, each blocking on descriptors of its own thread's.
// Browser frames read from `input` become lines written to `socket`, each message re-written
// compact with sorted keys (anything but one JSON value is dropped); ends with success when the
// input ends between frames or the app closes its end.
support::Status<std::error_code> browser_to_app(int input, int socket);
// Lines read from `socket` become browser frames written to `output`; ends with success when the
// app ends the connection.
support::Status<std::error_code> app_to_browser(int socket, int output);

// A blocking, close-on-exec connection to the app's link socket at `path`, or -1 when no app
// takes it (no socket file, nobody listening, a path the system cannot take).
int connect_app(const std::filesystem::path& path);

}  // namespace chrome

// Runs the relay over standard input and output: 0, or 1 after an error.
int run_relay(const std::string& origin, const std::filesystem::path& path);

enum class SendOutcome { Sent, NoLink, NotAllowed, TooLarge };

// The link hub: admits extensions on the accepted list, one linked at a time, queues their events
// for the harness and carries the harness's messages to the linked one. Shared by `Local`, the
// listener and every connection; every member may be called from any thread.
class Chrome : public std::enable_shared_from_this<Chrome> {
 public:
  struct Limits {
    // How long a new connection has to announce its origin.
    std::chrono::milliseconds first_line{5'000};
    // How many connections may wait to announce their origin at once; past it the one that has
    // waited longest is closed, so that idle connections cannot use up the app's descriptors.
    std::size_t announcing = 64;
  };

  Chrome() : Chrome(Limits{}) {}
  explicit Chrome(Limits limits);
  ~Chrome();
  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;

  // Replaces the accepted origins with "chrome-extension://<id>/" for each identifier.
  void allow(const std::vector<std::string>& extension_ids);

  // Binds the link socket at `path` (mode 0600; only peers of the socket file's owner are served)
  // and starts accepting on the caller's executor. Fails with the system's error.
  static boost::asio::awaitable<support::Status<std::error_code>> listen(std::shared_ptr<Chrome> hub,
                                                                         std::filesystem::path path);

  // One connection, from its origin line to its end.
  static boost::asio::awaitable<void> serve(std::shared_ptr<Chrome> hub, chrome::Socket connection);

  // Queues an event for the harness and wakes every waiting receiver. `bytes` is the size of its
  // text as it arrived; without it, the size of its compact text.
  void deliver(support::json::Value event, std::size_t bytes);
  void deliver(support::json::Value event);

  // The queued events, oldest first; waits up to `longest` for one when none is queued. The caller
  // keeps the hub alive until this completes.
  boost::asio::awaitable<std::vector<support::json::Value>> receive(std::chrono::milliseconds longest);

  bool linked() const;
  // How many receivers are in `receive` now (waiting, or about to look).
  std::size_t receivers() const;

  // Hands a "call" or "sessions" message to the linked extension.
  SendOutcome send(const support::json::Value& message);

 private:
  class Outgoing;
  class Waiters;
  struct Link {
    std::uint64_t number;
    std::shared_ptr<Outgoing> queue;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Chrome> hub,
                                                  boost::asio::local::stream_protocol::acceptor acceptor,
                                                  unsigned owner);
  static boost::asio::awaitable<void> serve_linked(std::shared_ptr<Chrome> hub, chrome::Socket connection);
  static boost::asio::awaitable<void> write_link(std::shared_ptr<chrome::Socket> connection,
                                                 std::shared_ptr<Outgoing> queue);
  bool accepts(std::string_view origin) const;
  bool current(std::uint64_t number) const;
  // Counts a connection waiting for its origin line; `cut` closes it from any thread. The
  // number to hand back to `announced` once the line has come or the wait has ended.
  std::uint64_t announcing(std::function<void()> cut);
  void announced(std::uint64_t ticket);

  const Limits limits_;
  mutable std::shared_mutex allowed_mutex_;
  std::vector<std::string> allowed_;
  mutable std::mutex link_mutex_;
  std::optional<Link> link_;
  struct Event {
    support::json::Value value;
    std::size_t bytes;
  };
  std::mutex events_mutex_;
  std::deque<Event> events_;
  std::size_t event_bytes_ = 0;  // of the queued events
  std::unique_ptr<Waiters> notify_;
  std::atomic<std::uint64_t> next_link_{0};
  std::mutex announcing_mutex_;
  std::map<std::uint64_t, std::function<void()>> announcing_;  // oldest first
  std::uint64_t next_announcing_ = 0;
};

}  // namespace lm_local
