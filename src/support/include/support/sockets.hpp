#pragma once
// Sockets that no child process inherits. Asio opens and accepts without close-on-exec, so a
// program started by any thread (a browser, the harness, the web view's own processes) would hold
// a copy of the app's listeners and connections. These make them close-on-exec atomically, with
// no moment in which a concurrent start could copy them.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace support::sockets {

inline boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Opens the closed Asio socket or acceptor `socket` for `protocol`, close-on-exec.
template <typename Socket, typename Protocol>
boost::system::error_code open(Socket& socket, const Protocol& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Whether the calling coroutine has been asked to stop; for loops that must see a stop between
// operations that complete without waiting.
inline boost::asio::awaitable<bool> stop_asked() {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Accepts the next connection of `acceptor` as a close-on-exec socket on `executor`; the error
// codes are the ones Asio's own accept gives (closing the acceptor gives operation_aborted).
template <typename Acceptor, typename Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>> accept(
    Acceptor& acceptor, Executor executor) {
  using Socket = typename Acceptor::protocol_type::socket;
  boost::system::error_code ec;
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, Socket(executor)};
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) co_return std::tuple{ec, Socket(executor)};
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Socket socket(executor);
      socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::tuple{last_error(), Socket(executor)};
    // A readiness can be spurious; a stop asked for while it was on its way would never reach
    // the next wait.
    if (co_await stop_asked()) {
      co_return std::tuple{boost::system::error_code(boost::asio::error::operation_aborted), Socket(executor)};
    }
    auto [waited] = co_await acceptor.async_wait(boost::asio::socket_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return std::tuple{waited, Socket(executor)};
  }
}

}  // namespace support::sockets
