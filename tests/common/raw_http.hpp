#pragma once
// A raw HTTP/1.1 peer on a TCP connection to 127.0.0.1, for tests of the app's servers: it sends
// bytes as given and reads answers as they come.
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace testing_support {

namespace asio = boost::asio;

struct Answer {
  unsigned status = 0;
  std::string head;
  std::string body;
  std::string header(std::string_view name) const {
    auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "(none)";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// A plain TCP client speaking raw bytes, with a receive limit so a broken server fails the test
// instead of hanging it.
class Raw {
 public:
  explicit Raw(unsigned short port) : socket_(context_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A server that stops reading without closing fails a send instead of hanging it.
    timeval send_limit{20, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  }
  int fd() { return socket_.native_handle(); }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  // Reads one answer; a HEAD answer has no body whatever its Content-Length says.
  std::optional<Answer> read(bool head = false) {
    boost::system::error_code ec;
    auto n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    Answer a;
    a.head = buffer_.substr(0, n);
    buffer_.erase(0, n);
    a.status = static_cast<unsigned>(std::stoul(a.head.substr(9, 3)));
    std::size_t length = head || a.header("Content-Length") == "(none)" ? 0 : std::stoul(a.header("Content-Length"));
    if (buffer_.size() < length) asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(length - buffer_.size()), ec);
    if (ec) return std::nullopt;
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }
  // Whether the server closed the connection (end of stream, nothing more to read).
  bool closed_by_server() {
    boost::system::error_code ec;
    char c;
    auto n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  void close() { socket_.close(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

}  // namespace testing_support
