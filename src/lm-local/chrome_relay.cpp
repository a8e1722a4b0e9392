// The relay a browser starts: browser frames on standard input become lines on the app's link
// socket, lines from the socket become frames on standard output.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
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

// The app closing its end, or refusing the relay, shows as a broken pipe or a reset on the
// socket, depending on who was writing: it is the app's end, not a failure.
bool app_gone(const std::error_code& ec) {
  return ec == std::errc::broken_pipe || ec == std::errc::connection_reset;
}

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
  // Relayed as it is: a key given twice keeps its last value. Re-written as it is read, and the
  // frame let go before the outermost object is put in order, which keeps the peak low.
  return support::json::rewrite_sorted(std::move(message));
}

namespace {

// The browser's input read ahead: small frames come many to a read instead of a read or two each.
class ReadAhead {
 public:
  explicit ReadAhead(Stream& input) : input_(input), buffer_(8 * read_chunk) {}

  // Fills `out` whole; an error (the end included) when the input ends or fails first.
  asio::awaitable<boost::system::error_code> read(char* out, std::size_t size) {
    std::size_t done = take(out, size);
    // What is left of a large message goes straight where it belongs.
    if (size - done >= buffer_.size()) {
      auto [ec, n] = co_await asio::async_read(input_, asio::buffer(out + done, size - done), use_tuple);
      (void)n;
      co_return ec;
    }
    while (done < size) {
      if (auto ec = co_await fill(buffer_.size())) co_return ec;
      done += take(out + done, size - done);
    }
    co_return boost::system::error_code{};
  }

  // Reads `size` bytes and forgets them, a chunk at a time; answers how many there were.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> skip(std::size_t size) {
    std::size_t done = take(nullptr, size);
    while (done < size) {
      if (auto ec = co_await fill(std::min(size - done, read_chunk))) co_return std::pair{ec, done};
      done += take(nullptr, size - done);
    }
    co_return std::pair{boost::system::error_code{}, done};
  }

 private:
  std::size_t take(char* out, std::size_t size) {
    const std::size_t n = std::min(size, end_ - begin_);
    if (out) std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    return n;
  }
  asio::awaitable<boost::system::error_code> fill(std::size_t most) {
    begin_ = end_ = 0;
    auto [ec, n] = co_await input_.async_read_some(asio::buffer(buffer_.data(), std::min(most, buffer_.size())), use_tuple);
    end_ = n;
    co_return ec;
  }

  Stream& input_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

asio::awaitable<IoStatus> browser_to_app(Stream& input, Socket& socket) {
  ReadAhead in(input);
  std::array<char, 4> header{};
  std::string message;
  while (true) {
    if (co_await in.read(header.data(), header.size())) co_return support::Ok{};  // the browser is done
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof length);  // the machine's own byte order

    if (length > from_browser_limit) {
      // Streamed away through a small buffer rather than held.
      auto [ec, skipped] = co_await in.skip(length);
      (void)skipped;
      const bool ended = ec == asio::error::eof;
      if (ec && !ended) co_return support::Err{code_of(ec)};
      support::log::warn(target, "a message from Chrome too large to relay was dropped", {{"bytes", length}});
      // Reading past the end again could wait for ever; the browser is done.
      if (ended) co_return support::Ok{};
      continue;
    }

    message.resize(length);
    if (auto ec = co_await in.read(message.data(), message.size())) co_return support::Err{code_of(ec)};

    auto line = line_for_app(std::move(message));
    message = std::string();
    if (!line) continue;
    // The newline goes as a second buffer of the same write: appending it could copy the line.
    static const char newline = '\n';
    std::array<asio::const_buffer, 2> both{asio::buffer(*line), asio::buffer(&newline, 1)};
    auto [write_ec, written] = co_await asio::async_write(socket, both, use_tuple);
    (void)written;
    if (app_gone(code_of(write_ec))) co_return support::Ok{};
    if (write_ec) co_return support::Err{code_of(write_ec)};
  }
}

asio::awaitable<IoStatus> app_to_browser(Socket& socket, Stream& output) {
  LineReader<Socket> lines(socket, read_chunk);
  while (true) {
    auto next = co_await lines.next(to_browser_limit);
    if (!next && app_gone(next.error())) co_return support::Ok{};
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

asio::awaitable<IoStatus> relay(std::string origin, Socket& socket, Stream& input, Stream& output) {
  std::string first = origin_line(origin);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(first), use_tuple);
  (void)n;
  if (app_gone(code_of(ec))) co_return support::Ok{};
  if (ec) co_return support::Err{code_of(ec)};

  // Whichever direction ends first ends the relay; the other is cancelled where it stands.
  auto ended = co_await (browser_to_app(input, socket) || app_to_browser(socket, output));
  co_return std::visit([](IoStatus& status) { return std::move(status); }, ended);
}

int connect_app(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!fits_socket(name)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace chrome

namespace {

// The process's standard descriptors as the browser left them. One it closed is held by /dev/null
// until the relay ends, so the app's socket cannot take its number and be mistaken for it.
class Stdio {
 public:
  Stdio() {
    for (int fd = 0; fd < 3; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      // Opened in order, each takes the lowest free number: the closed one.
      int held = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (held == fd) closed_[fd] = true;
      else if (held >= 0) ::close(held);
    }
  }
  ~Stdio() {
    for (int fd = 0; fd < 3; ++fd)
      if (closed_[fd]) ::close(fd);
  }
  Stdio(const Stdio&) = delete;
  Stdio& operator=(const Stdio&) = delete;
  bool closed(int fd) const { return closed_[fd]; }

 private:
  bool closed_[3] = {false, false, false};
};

// Standard input is read by a thread of its own with plain blocking reads and handed to the
// runtime through a socket pair: a browser's pipe then needs no readiness events from the runtime,
// and a read still blocked when the relay ends holds nothing up. Nothing is read before `start`.
class InputFeed {
 public:
  // The socket end for the runtime, or -1; the thread starts reading standard input now.
  int start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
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
    return fds[0];
  }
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
  // A browser that has closed our output makes a frame's write fail, which ends the relay with
  // its status; the signal would end the process without one.
  ::signal(SIGPIPE, SIG_IGN);
  Stdio stdio;
  // Without a running app there is nothing to relay: the browser sees the host end quietly, and
  // nothing of its input is read.
  int app = chrome::connect_app(path);
  if (app < 0) return 0;

  std::optional<Borrowed> out;
  if (!stdio.closed(STDOUT_FILENO)) out.emplace(STDOUT_FILENO);
  std::optional<support::Status<std::error_code>> ended;
  // Frames of megabytes come and go: give each back to the system when it goes, instead of letting
  // the allocator keep ever larger blocks.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  try {
    asio::io_context runtime;
    chrome::Socket socket(runtime, asio::local::stream_protocol(), app);
    int in_fd = InputFeed{}.start();
    // A closed standard output stays unopened: the first frame's write fails.
    int out_fd = out ? out->lend() : -1;
    if (in_fd < 0 || (out && out_fd < 0)) {
      if (in_fd >= 0) ::close(in_fd);
      if (out_fd >= 0) ::close(out_fd);
      ended = support::Err{std::error_code(errno, std::generic_category())};
    } else {
      chrome::Stream input(runtime, in_fd);
      chrome::Stream output(runtime);
      if (out_fd >= 0) output.assign(out_fd);
      asio::co_spawn(
          runtime,
          [&]() -> asio::awaitable<void> {
            ended = co_await chrome::relay(origin, socket, input, output);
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
