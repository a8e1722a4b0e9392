// Browser frames through the relay's browser-to-app direction: whatever arrives on the socket is
// one compact, sorted JSON value per line.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lm_local/chrome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit the pipe, which is written before the relay runs.
  if (size > 60'000) return 0;
  int pipe_fds[2];
  int socket_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds) != 0) std::abort();
  // Large enough for what the lines of a 60,000-byte input can be.
  int room = 1 << 20;
  ::setsockopt(socket_fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(socket_fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (size > 0 && ::write(pipe_fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(pipe_fds[1]);

  (void)lm_local::chrome::browser_to_app(pipe_fds[0], socket_fds[0]);
  ::close(pipe_fds[0]);
  ::close(socket_fds[0]);

  std::string lines;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(socket_fds[1], buffer, sizeof buffer)) > 0) lines.append(buffer, static_cast<std::size_t>(n));
  ::close(socket_fds[1]);

  std::size_t begin = 0;
  while (begin < lines.size()) {
    std::size_t end = lines.find('\n', begin);
    if (end == std::string::npos) std::abort();  // every line is whole
    std::string line = lines.substr(begin, end - begin);
    auto value = support::json::parse(line);
    if (!value) std::abort();
    if (support::json::write_sorted(*value) != line) std::abort();
    begin = end + 1;
  }
  return 0;
}
