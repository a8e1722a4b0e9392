#pragma once
// What a hostile local peer does to a server, and what the server's process holds meanwhile, read
// from /proc (tests only).
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testing_support {

// Sends `piece` over and over on the connected socket `fd` until the peer stops taking it (the
// connection is closed or reset) or `most` bytes have gone; answers how many bytes went.
inline std::size_t send_until_refused(int fd, std::string_view piece, std::size_t most) {
  std::size_t sent = 0;
  while (sent < most) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// The resident memory of a process in bytes (VmRSS), or 0 when it cannot be read.
inline std::size_t resident_bytes(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// How many descriptors a process has open.
inline std::size_t open_descriptors(const std::string& pid = "self") {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace testing_support
