#pragma once
// Runs a read that must not block on a thread of its own, so that one that does fails its test
// instead of hanging the run (tests only).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <type_traits>

namespace testing_support {

// The read's value, or none when it had not ended after a generous while; a writer then opened on
// `path` lets a reader stuck on a FIFO go.
template <typename Read, typename T = std::invoke_result_t<Read&>>
std::optional<T> unless_blocked(const std::filesystem::path& path, Read read) {
  auto reading = std::async(std::launch::async, std::move(read));
  if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return reading.get();
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  reading.wait();
  if (writer >= 0) ::close(writer);
  return std::nullopt;
}

}  // namespace testing_support
