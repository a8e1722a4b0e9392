#pragma once
// Whole writes to a pipe or socket (tests only).
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace testing_support {

// Writes every byte, again after a short or interrupted write; false once the descriptor takes no
// more (its reader is gone, or an error).
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testing_support
