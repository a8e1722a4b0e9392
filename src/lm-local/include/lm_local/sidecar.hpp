#pragma once
// The agent harness as a child process: started with one organization's settings, handed the
// local API's token on its standard input, ready once it announces its page on standard output,
// stopped by closing its standard input. Neither the process nor anything of its process group
// outlives its handle: releasing a `Sidecar` kills them, every failed start kills what it started,
// and once the harness has ended by itself what is left of its group is killed at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_local {

namespace asio = boost::asio;

struct SidecarConfig {
  std::filesystem::path program;  // the Node.js executable; a bare name is looked up in PATH
  std::filesystem::path dir;      // the harness folder, also the working folder
  std::filesystem::path home;     // the agent's data folder, created before the start
  support::Url gateway;           // the organization origin
  support::Url api;               // the local API's URL
  std::string token;              // the local API's bearer token
  std::vector<std::string> model_classes;
};

struct SidecarError {
  struct Start {
    std::error_code error;
  };
  struct Exited {};
  struct NotReady {
    std::chrono::steady_clock::duration limit;
  };
  struct NotAnAddress {
    std::string text;  // the announced text, trimmed
  };
  std::variant<Start, Exited, NotReady, NotAnAddress> value;

  std::string text() const;
};

namespace sidecar {

inline constexpr std::chrono::seconds ready_limit{120};
inline constexpr std::chrono::seconds stop_limit{10};

// The prefix of the line with which the harness announces its page.
inline constexpr std::string_view ready_prefix = "larkmoor window: ";

// The longest line of the harness's output that is kept whole. A longer one is logged cut to its
// first `line_limit` bytes (ending before a character that would not fit) and is never a ready
// line; the rest of it is read and dropped.
inline constexpr std::size_t line_limit = 1 << 20;

// Ends at once the process group of every harness this process started and has not collected, and
// refuses every later start. For the app's exit, where no task will stop them any more; nothing is
// waited for.
void end_all();

// The harness arguments for a harness folder: its built entry when there is one, else its
// source entry run through tsx.
std::vector<std::string> entry(const std::filesystem::path& dir);

// The receiving side of the exited flag: false until the harness's process has ended and been
// collected. Copies are independent readers.
class Exited {
 public:
  bool is_set() const;
  // Completes once the flag is set, or once the task that would set it is gone.
  asio::awaitable<void> wait() const;

  struct State;
  explicit Exited(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The sending side of the stop request; sending it or releasing it asks for the kill.
class StopRequest {
 public:
  struct State;
  explicit StopRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  StopRequest(StopRequest&&) noexcept = default;
  StopRequest& operator=(StopRequest&&) noexcept;
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  ~StopRequest();
  void send();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sidecar

class Sidecar {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Starts the harness and waits for its ready line, at most `ready_limit` after the token was
  // written, and no longer than the harness runs. Runs on a strand of the calling coroutine's
  // executor, where the output and waiter tasks go too.
  static asio::awaitable<support::Result<Sidecar, SidecarError>> start(
      SidecarConfig config, Duration ready_limit = sidecar::ready_limit);

  // Closes standard input, waits up to `limit` for the end, then kills and waits for the end.
  static asio::awaitable<void> stop(Sidecar harness);
  static asio::awaitable<void> stop_within(Sidecar harness, Duration limit);

  // Completes once the process has ended (see sidecar::Exited::wait).
  asio::awaitable<void> ended() const;

  // The page address the harness announced.
  const support::Url& window() const { return window_; }
  // A reader of the exited flag that stays valid after this handle has moved on.
  sidecar::Exited exited() const { return exited_; }

  Sidecar(Sidecar&&) noexcept = default;
  Sidecar& operator=(Sidecar&&) noexcept = default;
  ~Sidecar() = default;

 private:
  static asio::awaitable<std::optional<support::Result<Sidecar, SidecarError>>> start_here(SidecarConfig config,
                                                                                          Duration ready_limit);
  static asio::awaitable<void> stop_here(Sidecar harness, Duration limit);

  Sidecar(asio::posix::stream_descriptor stdin_pipe, support::Url window, sidecar::StopRequest stop,
          sidecar::Exited exited)
      : stdin_(std::move(stdin_pipe)), window_(std::move(window)), stop_signal_(std::move(stop)),
        exited_(std::move(exited)) {}

  std::optional<asio::posix::stream_descriptor> stdin_;
  support::Url window_;
  std::optional<sidecar::StopRequest> stop_signal_;
  sidecar::Exited exited_;
};

}  // namespace lm_local
