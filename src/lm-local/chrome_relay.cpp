// The relay a browser starts: browser frames on standard input become lines on the app's link
// socket, lines from the socket become frames on standard output.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <vector>
#include <cstdint>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "chrome_lines.hpp"
#include "lm_local/chrome.hpp"
#include "support/log.hpp"
#include "support/sockets.hpp"

namespace lm_local {
namespace chrome {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using IoStatus = support::Status<std::error_code>;

std::error_code code_of(const boost::system::error_code& ec) { return ec; }

// A socket path the system can take: no zero byte, room for the terminating zero in sun_path.
bool fits_socket(const std::string& path) {
  return path.find('\0') == std::string::npos && path.size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace

std::string origin_line(std::string_view origin) {
  support::json::Ordered line = support::json::Ordered::object();
  line["origin"] = std::string(origin);
  line["type"] = "origin";
  // An origin that is not UTF-8 cannot be accepted anyway; the hub refuses the replaced text.
  return line.dump(-1, ' ', false, support::json::Ordered::error_handler_t::replace) + "\n";
}

std::optional<std::string> line_for_app(std::string message) {
  auto value = support::json::parse(message);
  // The frame is not needed once parsed; letting it go keeps the peak lower.
  std::string().swap(message);
  if (!value) return std::nullopt;
  return support::json::write_sorted(*value);
}

asio::awaitable<IoStatus> browser_to_app(Stream& input, Socket& socket) {
  std::array<unsigned char, 4> header{};
  std::string message;
  while (true) {
    auto [header_ec, got] = co_await asio::async_read(input, asio::buffer(header), use_tuple);
    (void)got;
    if (header_ec) co_return support::Ok{};  // the browser is done
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof length);  // the machine's own byte order

    if (length > from_browser_limit) {
      // Streamed away through a small buffer rather than held.
      std::array<char, read_chunk> sink{};
      std::size_t left = length;
      bool ended = false;
      while (left > 0 && !ended) {
        auto [ec, n] = co_await input.async_read_some(asio::buffer(sink.data(), std::min(left, sink.size())),
                                                      use_tuple);
        ended = ec == asio::error::eof;
        if (ec && !ended) co_return support::Err{code_of(ec)};
        left -= n;
      }
      support::log::warn(target, "a message from Chrome too large to relay was dropped", {{"bytes", length}});
      // Reading past the end again could wait for ever; the browser is done.
      if (ended) co_return support::Ok{};
      continue;
    }

    message.resize(length);
    auto [body_ec, n] = co_await asio::async_read(input, asio::buffer(message), use_tuple);
    (void)n;
    if (body_ec) co_return support::Err{code_of(body_ec)};

    auto line = line_for_app(std::move(message));
    message = std::string();
    if (!line) continue;
    // The newline goes as a second buffer of the same write: appending it could copy the line.
    static const char newline = '\n';
    std::array<asio::const_buffer, 2> both{asio::buffer(*line), asio::buffer(&newline, 1)};
    auto [write_ec, written] = co_await asio::async_write(socket, both, use_tuple);
    (void)written;
    if (write_ec) co_return support::Err{code_of(write_ec)};
  }
}

asio::awaitable<IoStatus> app_to_browser(Socket& socket, Stream& output) {
  LineReader<Socket> lines(socket, read_chunk);
  while (true) {
    auto next = co_await lines.next(to_browser_limit);
    if (!next) co_return support::Err{next.error()};
    if (!*next) co_return support::Ok{};
    Line& line = **next;
    if (!line.kept) {
      support::log::warn(target, "a message too large for Chrome was dropped", {{"bytes", line.length}});
      continue;
    }
    auto length = static_cast<std::uint32_t>(line.text.size());
    std::array<unsigned char, 4> header{};
    std::memcpy(header.data(), &length, sizeof length);
    std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(line.text)};
    // Output goes straight to the descriptor, so a completed write is flushed.
    auto [ec, n] = co_await asio::async_write(output, frame, use_tuple);
    (void)n;
    if (ec) co_return support::Err{code_of(ec)};
  }
}

asio::awaitable<IoStatus> relay(std::string origin, std::filesystem::path path, Stream& input, Stream& output) {
  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  // Without a running app there is nothing to relay; the browser sees the host end quietly.
  if (!fits_socket(path.native())) co_return support::Ok{};
  if (support::sockets::open(socket, asio::local::stream_protocol())) co_return support::Ok{};
  auto [connect_ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.native()), use_tuple);
  if (connect_ec) co_return support::Ok{};

  std::string first = origin_line(origin);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(first), use_tuple);
  (void)n;
  if (ec) co_return support::Err{code_of(ec)};

  // Whichever direction ends first ends the relay; the other is cancelled where it stands.
  auto ended = co_await (browser_to_app(input, socket) || app_to_browser(socket, output));
  co_return std::visit([](IoStatus& status) { return std::move(status); }, ended);
}

}  // namespace chrome

namespace {

// Standard input is read by a thread of its own with plain blocking reads and handed to the
// runtime through a socket pair: a browser's pipe then needs no readiness events from the runtime,
// and a read still blocked when the relay ends holds nothing up.
class InputFeed {
 public:
  InputFeed() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    runtime_end_ = fds[0];
    int feed = fds[1];
    std::thread([feed] {
      std::vector<char> buffer(64 * 1024);
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd ready{STDIN_FILENO, POLLIN, 0};
          ::poll(&ready, 1, -1);
          continue;
        }
        if (n <= 0) break;
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
          ssize_t m = ::send(feed, buffer.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) {
            ::close(feed);
            return;  // the relay has ended
          }
          sent += static_cast<std::size_t>(m);
        }
      }
      // A read error is the end of the input, as the browser side sees it.
      ::close(feed);
    }).detach();
  }
  // The socket end for the runtime, or -1.
  int take() { return std::exchange(runtime_end_, -1); }

 private:
  int runtime_end_ = -1;
};

// A duplicate of standard output for the runtime, so closing ours leaves the process's own
// alone; its blocking mode is put back at the end since the browser may share the open file.
class Borrowed {
 public:
  explicit Borrowed(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), flags_(fd_ >= 0 ? ::fcntl(fd_, F_GETFL) : -1) {}
  ~Borrowed() {
    if (fd_ >= 0 && flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  // A second duplicate handed to Asio, which closes it itself.
  int lend() const { return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }

 private:
  int fd_;
  int flags_;
};

}  // namespace

int run_relay(const std::string& origin, const std::filesystem::path& path) {
  namespace asio = boost::asio;
  Borrowed out(STDOUT_FILENO);
  std::optional<support::Status<std::error_code>> ended;
  // Frames of megabytes come and go: give each back to the system when it goes, instead of letting
  // the allocator keep ever larger blocks.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    asio::io_context runtime;
    InputFeed in;
    int in_fd = in.take();
    int out_fd = out.lend();
    if (in_fd < 0 || out_fd < 0) {
      if (in_fd >= 0) ::close(in_fd);
      if (out_fd >= 0) ::close(out_fd);
      ended = support::Err{std::error_code(errno, std::generic_category())};
    } else {
      chrome::Stream input(runtime, in_fd);
      chrome::Stream output(runtime, out_fd);
      asio::co_spawn(
          runtime,
          [&]() -> asio::awaitable<void> {
            ended = co_await chrome::relay(origin, path, input, output);
          },
          [&](std::exception_ptr failed) {
            if (failed && !ended) ended = support::Err{std::make_error_code(std::errc::io_error)};
          });
      runtime.run();
    }
  } catch (const std::exception&) {
    // The runtime could not be built.
    return 1;
  }
  if (ended && *ended) return 0;
  std::string text = ended ? ended->error().message() : "the relay did not finish";
  support::log::warn(chrome::target, "the relay to Chrome ended", {{"err", text}});
  return 1;
}

}  // namespace lm_local
