#pragma once
// Helpers for the extension-bridge tests: a runtime on threads, a throwaway folder, a blocking
// Unix-socket peer, log capture and browser frames.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/temp_folder.hpp"
#include "common/wait.hpp"
#include "support/log.hpp"

namespace chrome_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An io_context run by a few threads for as long as the object lives.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  // Runs a coroutine on the runtime and waits for its value.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // Through an optional, since a future needs a value it can make before the task ends.
    auto done = boost::asio::co_spawn(
        context_,
        [task = std::move(task)]() mutable -> boost::asio::awaitable<std::optional<T>> {
          co_return co_await std::move(task);
        },
        boost::asio::use_future);
    return std::move(*done.get());
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using testing_support::TempFolder;

// Every log event, whatever its target, into a list; the list never reallocates while captured.
class Captured {
 public:
  Captured() {
    lines_.reserve(10'000);
    support::log::Settings all;
    all.filter = *support::log::Filter::parse("trace");
    all.colour = support::log::Colour::Off;
    support::log::install(all);
    support::log::capture_into(&lines_);
  }
  ~Captured() { support::log::capture_into(nullptr); }
  std::vector<std::string> containing(std::string_view text) const {
    std::vector<std::string> found;
    std::size_t n = lines_.size();
    for (std::size_t i = 0; i < n; ++i)
      if (lines_[i].find(text) != std::string::npos) found.push_back(lines_[i]);
    return found;
  }
  std::size_t size() const { return lines_.size(); }

 private:
  std::vector<std::string> lines_;
};

using testing_support::eventually;

inline bool fill_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  return true;
}

// A blocking peer on a Unix socket, as the relay or an extension would be.
class Peer {
 public:
  static std::optional<Peer> connect(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (fd < 0 || !fill_address(path, address) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    return Peer(fd);
  }
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
  Peer& operator=(Peer&&) = delete;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_writing() { ::shutdown(fd_, SHUT_WR); }

  enum class Got { Line, End, Quiet };
  // The next "\n"-ended line (without "\n"), the end of the stream, or nothing within `limit`.
  Got line(std::string& out, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        out = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return Got::Line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::Quiet;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Got::End;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the other side closes within `limit` without sending anything.
  bool closed_silently(std::chrono::milliseconds limit = 5s) {
    std::string ignored;
    return line(ignored, limit) == Got::End && pending_.empty();
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

// A browser frame: the length in the machine's byte order, then the message.
inline std::string frame(std::string_view message) {
  auto length = static_cast<std::uint32_t>(message.size());
  std::string out(reinterpret_cast<const char*>(&length), sizeof length);
  out += message;
  return out;
}

// A JSON string value whose text is exactly `size` bytes long.
inline std::string json_text_of_size(std::size_t size) {
  return "\"" + std::string(size - 2, 'x') + "\"";
}

// Splits browser frames; anything left over that is not a whole frame goes to `rest`.
inline std::vector<std::string> frames(std::string_view bytes, std::string* rest = nullptr) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::uint32_t length;
    std::memcpy(&length, bytes.data(), 4);
    if (bytes.size() - 4 < length) break;
    out.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + length);
  }
  if (rest) *rest = std::string(bytes);
  return out;
}

}  // namespace chrome_test
