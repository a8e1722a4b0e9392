// The relay program as a browser runs it, against a stand-in app on a real socket; the host
// manifests; the link's start-up.
#include "lm_desktop/chrome.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>

#include "lm-local/chrome_fixture.hpp"

using namespace chrome_test;
using lm_local::Chrome;
using support::json::Value;

namespace {

const fs::path program = fs::path(LARKMOOR_BINARY_DIR) / "bundle" / "bin" / "larkmoor";
constexpr const char* extension_id = "pqrstuvwxyzabcdefpqrstuvwxyzabcd";
const std::string extension_origin = std::string("chrome-extension://") + extension_id + "/";

// The relay as a browser starts it: its standard input, output and error are pipes of ours.
class Relay {
 public:
  struct Options {
    std::string origin = extension_origin;
    std::optional<fs::path> config;  // none: neither HOME nor XDG_CONFIG_HOME
    // Already in the relay's input when it starts (a pipe's worth at most).
    std::string waiting_input = {};
    // How the browser holds the relay's standard descriptors.
    enum class End { Open, Closed, Unread };  // Unread: open, but the browser never reads it
    End input = End::Open;
    End output = End::Open;
  };

  explicit Relay(const Options& options) {
    // A relay that has ended closes its input; writing to it must fail, not end the tests.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    if (!options.waiting_input.empty() &&
        ::write(in[1], options.waiting_input.data(), options.waiting_input.size()) !=
            static_cast<ssize_t>(options.waiting_input.size()))
      std::abort();
    if (options.output == Options::End::Unread) {
      ::close(out[0]);
      out[0] = -1;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LARKMOOR_LOG=trace", "NO_COLOR=1"};
    if (options.config) {
      env.push_back("HOME=" + options.config->string());
      env.push_back("XDG_CONFIG_HOME=" + options.config->string());
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string origin = options.origin;
    char* argv[] = {path.data(), origin.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (options.input == Options::End::Closed) ::close(0);
      if (options.output == Options::End::Closed) ::close(1);
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    if (out[0] >= 0) stdout_reader_ = std::thread([this, fd = out[0]] { drain(fd, stdout_); });
    stderr_reader_ = std::thread([this, fd = err[0]] { drain(fd, stderr_); });
  }
  ~Relay() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    join();
  }

  // Writes to the relay's standard input from a thread of its own, then closes it if asked.
  void feed(std::string bytes, bool then_close) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, bytes = std::move(bytes), then_close] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        ssize_t n = ::write(stdin_, rest.data(), rest.size());
        if (n <= 0) break;  // the relay is gone
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (then_close) close_input();
    });
  }
  void close_input() {
    std::lock_guard lock(mutex_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status, or none if the relay is still running after `limit` (generous: megabytes
  // pass through a sanitizer build on a loaded machine).
  std::optional<int> wait(std::chrono::milliseconds limit = 90s) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        join();
        return status_;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return stdout_;
  }
  // How many bytes the pipe to the relay's input holds at most.
  int input_capacity() {
    std::lock_guard lock(mutex_);
    return stdin_ >= 0 ? ::fcntl(stdin_, F_GETPIPE_SZ) : -1;
  }
  // How many bytes of its input the relay left unread.
  int unread_input() {
    std::lock_guard lock(mutex_);
    int pending = -1;
    if (stdin_ >= 0) ::ioctl(stdin_, FIONREAD, &pending);
    return pending;
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  pid_t pid() const { return pid_; }

 private:
  void join() {
    for (auto* t : {&writer_, &stdout_reader_, &stderr_reader_})
      if (t->joinable()) t->join();
  }
  void drain(int fd, std::string& into) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string stdout_, stderr_;
  std::thread writer_, stdout_reader_, stderr_reader_;
};

// A stand-in for the running app on the link socket: takes one connection, sends what it is told
// and records what the relay writes until the relay closes.
class StandInApp {
 public:
  explicit StandInApp(const fs::path& path) {
    fs::create_directories(path.parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    fill_address(path, address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      std::abort();
  }
  ~StandInApp() {
    if (thread_.joinable()) thread_.join();
    if (kept_ >= 0) ::close(kept_);
    ::close(listener_);
  }
  enum class After {
    StayOpen,
    Close,
    StopReading,  // after the origin line, reading is shut; the connection stays open
    StopReadingWhenTold,  // after the origin line, nothing is read; reading is shut on stop_reading()
    CloseUnread,  // closes once the relay's next bytes have arrived, without reading them
  };
  void serve(std::string reply, After after) {
    thread_ = std::thread([this, reply = std::move(reply), after] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (after == After::StopReading || after == After::StopReadingWhenTold || after == After::CloseUnread) {
        std::string first(lm_local::chrome::origin_line(extension_origin).size(), '\0');
        if (::recv(fd, first.data(), first.size(), MSG_WAITALL) == static_cast<ssize_t>(first.size())) received_ = first;
        if (after == After::StopReadingWhenTold) {
          acted_ = true;
          std::unique_lock lock(mutex_);
          told_.wait(lock, [&] { return stop_reading_; });
        }
        if (after == After::StopReading || after == After::StopReadingWhenTold) {
          ::shutdown(fd, SHUT_RD);
          kept_ = fd;
        } else {
          pollfd more{fd, POLLIN, 0};
          ::poll(&more, 1, 60'000);
          ::close(fd);
        }
        acted_ = true;
        return;
      }
      Peer peer(fd);
      peer.write(reply);
      if (after == After::Close) {
        // Only the first line, so the relay has announced itself, then gone.
        std::string first;
        if (peer.line(first) == Peer::Got::Line) received_ = first + "\n";
        return;
      }
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  // Whether a StopReading or CloseUnread app has done so, or a StopReadingWhenTold one has read
  // the origin line.
  bool acted() const { return acted_; }
  void stop_reading() {
    std::lock_guard lock(mutex_);
    stop_reading_ = true;
    told_.notify_all();
  }
  // What the relay wrote; waits for the connection to end.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  int kept_ = -1;
  std::atomic<bool> acted_{false};
  std::mutex mutex_;
  std::condition_variable told_;
  bool stop_reading_ = false;
  std::thread thread_;
  std::string received_;
};

class RelayProgram : public ::testing::Test {
 protected:
  Relay::Options options() { return Relay::Options{extension_origin, folder.path()}; }
  fs::path socket_path() { return folder.path() / "com.larkmoor.desktop" / "chrome.sock"; }
  std::string origin_line() { return lm_local::chrome::origin_line(extension_origin); }
  // The app's hub on the link socket, on `runtime`, accepting these extensions.
  std::shared_ptr<Chrome> listening_hub(Runtime& runtime, const std::vector<std::string>& accepted) {
    auto hub = std::make_shared<Chrome>();
    hub->allow(accepted);
    EXPECT_TRUE(runtime.run(Chrome::listen(hub, socket_path())));
    return hub;
  }

  TempFolder folder;
};

TEST_F(RelayProgram, AppNotRunningEndsAtOnceWithoutOutput) {
  auto with = options();
  // A message already waits and standard input stays open: none of it is read.
  const std::string waiting = frame("{\"type\":\"hello\"}");
  with.waiting_input = waiting;
  Relay relay(with);
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(relay.unread_input(), static_cast<int>(waiting.size()));
  EXPECT_EQ(relay.output(), "");
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, StandardDescriptorsTheBrowserGaveUpDecideTheStatus) {
  using End = Relay::Options::End;
  struct Case {
    const char* name;
    End input, output;
    bool app;  // a stand-in app that sends one line and stays
    int status;
  };
  const Case cases[] = {
      // The frame's write fails: an error, not death by SIGPIPE.
      {"output nobody reads", End::Open, End::Unread, true, 1},
      {"output closed", End::Open, End::Closed, true, 1},
      {"output closed, no app", End::Open, End::Closed, false, 0},
      {"input closed, no app", End::Closed, End::Open, false, 0},
      {"input and output closed, no app", End::Closed, End::Closed, false, 0},
  };
  for (const auto& c : cases) {
    TempFolder home;
    std::optional<StandInApp> app;
    if (c.app) {
      app.emplace(home.path() / "com.larkmoor.desktop" / "chrome.sock");
      app->serve("{\"type\":\"call\"}\n", StandInApp::After::StayOpen);
    }
    Relay::Options with{extension_origin, home.path()};
    with.input = c.input;
    with.output = c.output;
    Relay relay(with);
    EXPECT_EQ(relay.wait(), c.status) << c.name;
    EXPECT_EQ(relay.errors(), "") << c.name;
    relay.close_input();
    if (app) {
      EXPECT_EQ(app->received(), origin_line()) << c.name;
    }
  }
}

TEST_F(RelayProgram, TheAppsEndIsTheRelaysEndWhateverItWasDoing) {
  // The relay may be writing the browser's message, or reading, when it finds the app gone.
  const std::string message = frame(R"({"type":"hello"})");
  // More than the socket, the relay's read-ahead and the browser's pipe hold together.
  std::string stream;
  for (int i = 0; i < 32'000; ++i) stream += frame(R"({"type":"hello","text":")" + std::string(1'000, 't') + "\"}");
  struct Case {
    const char* name;
    std::optional<StandInApp::After> stand_in;  // none: the real hub, which refuses every origin
    bool input_first;  // the input waits before the relay starts, else it comes once the app acted
    const std::string& input;
  };
  const Case cases[] = {
      {"refused by the hub, the message already sent", std::nullopt, true, message},
      // The message's write finds the socket shut.
      {"the app stops reading", StandInApp::After::StopReading, false, message},
      // The relay's read finds the connection reset.
      {"the app closes with the message unread", StandInApp::After::CloseUnread, true, message},
      // Every part of the relay waits: for the socket, for room to read ahead, for the browser to
      // be read. The app shutting its reading half then ends them all.
      {"the app stops reading while the browser streams", StandInApp::After::StopReadingWhenTold, false, stream},
  };
  for (const auto& c : cases) {
    TempFolder home;
    const fs::path socket = home.path() / "com.larkmoor.desktop" / "chrome.sock";
    Runtime runtime;
    auto hub = std::make_shared<Chrome>();
    std::optional<StandInApp> app;
    if (c.stand_in) {
      app.emplace(socket);
      app->serve("", *c.stand_in);
    } else {
      ASSERT_TRUE(runtime.run(Chrome::listen(hub, socket)));
    }
    Relay::Options with{extension_origin, home.path()};
    if (c.input_first) with.waiting_input = c.input;
    Relay relay(with);
    if (!c.input_first) {
      ASSERT_TRUE(eventually([&] { return app->acted(); })) << c.name;
      relay.feed(c.input, true);
    }
    if (c.stand_in == StandInApp::After::StopReadingWhenTold) {
      // The browser's pipe stays full: the relay reads no more.
      const int full = relay.input_capacity();
      ASSERT_TRUE(eventually([&] { return relay.unread_input() == full; }, 60s)) << c.name;
      app->stop_reading();
    }
    EXPECT_EQ(relay.wait(), 0) << c.name;
    EXPECT_EQ(relay.output(), "") << c.name;
    EXPECT_EQ(relay.errors(), "") << c.name;
    if (app) {
      EXPECT_EQ(app->received(), origin_line()) << c.name;
    }
  }
}

TEST_F(RelayProgram, NoHomeFolderIsStatusOne) {
  Relay::Options no_home;
  Relay relay(no_home);
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_EQ(relay.output(), "");
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, BareExtensionSchemeIsRelayMode) {
  // The shortest first argument that selects the relay: the app never starts, so no home is status 1.
  Relay::Options bare;
  bare.origin = "chrome-extension://";
  Relay relay(bare);
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, BrowserFramesBecomeSortedCompactLines) {
  StandInApp app(socket_path());
  app.serve("", StandInApp::After::StayOpen);
  const std::string at_limit = json_text_of_size(8'388'608);
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> line;  // none: dropped
  };
  const Case cases[] = {
      {"blanks and keys in any order", " {\n\t\"type\" : \"hello\", \"b\": [ 1, {\"z\":1, \"a\": null} ], \"a\" : \"\\u00e9\" }\r\n",
       R"({"a":"é","b":[1,{"a":null,"z":1}],"type":"hello"})"},
      {"empty", "", std::nullopt},
      {"not JSON", "hello there", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"not UTF-8", "\"\xff\"", std::nullopt},
      {"a bare value", " 42 ", "42"},
      {"a key given twice keeps its last value", R"({"type":"hello","tab":{"id":1},"tab":{"id":2,"id":3}})",
       R"({"tab":{"id":3},"type":"hello"})"},
      {"exactly the limit", at_limit, at_limit},
      {"one byte over the limit", std::string(8'388'609, ' '), std::nullopt},
      {"after the oversized one", R"({"type":"answer"})", R"({"type":"answer"})"},
  };
  std::string input, expected = origin_line();
  for (const auto& c : cases) {
    input += frame(c.message);
    if (c.line) expected += *c.line + "\n";
  }
  Relay relay(options());
  relay.feed(input, true);
  EXPECT_EQ(relay.wait(), 0);
  std::string received = app.received();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << received.substr(0, 300);
  EXPECT_EQ(relay.output(), "");
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, EndOfInputDecidesTheStatus) {
  struct Case {
    const char* name;
    std::string input;
    int status;
  };
  const std::string body = R"({"type":"hello"})";
  const Case cases[] = {
      {"between frames", frame(body), 0},
      {"inside the length", frame(body) + frame(body).substr(0, 2), 0},
      {"inside a body", frame(body) + frame(body).substr(0, 10), 1},
      {"an oversized frame announced, then the end", frame(body) + frame(std::string(8'388'609, ' ')).substr(0, 4), 0},
  };
  for (const auto& c : cases) {
    TempFolder home;
    StandInApp app(home.path() / "com.larkmoor.desktop" / "chrome.sock");
    app.serve("", StandInApp::After::StayOpen);
    Relay relay({extension_origin, home.path()});
    relay.feed(c.input, true);
    EXPECT_EQ(relay.wait(), c.status) << c.name;
    EXPECT_EQ(relay.output(), "") << c.name;
    EXPECT_EQ(relay.errors(), "") << c.name;
    EXPECT_EQ(app.received(), origin_line() + body + "\n") << c.name;
  }
}

TEST_F(RelayProgram, AppLinesBecomeFramesAsTheyAre) {
  const std::string at_limit(1'048'576, 'a');
  const std::string lines = at_limit + "\n" +                   // one frame
                            std::string(1'048'577, 'b') + "\n" +  // dropped
                            at_limit + "\r\n" +                 // the "\r" goes
                            "not json\n" +                      // not parsed
                            "\n" +                              // an empty frame
                            "a\rb\n" +                          // a "\r" inside stays
                            "{\"z\": 1, \"a\": 2}\n" +          // kept as written
                            "last without a newline";
  StandInApp app(socket_path());
  app.serve(lines, StandInApp::After::Close);
  Relay relay(options());
  // Standard input stays open: the app's end alone ends the relay.
  EXPECT_EQ(relay.wait(), 0);
  std::string rest;
  auto got = frames(relay.output(), &rest);
  std::vector<std::string> expected = {at_limit, at_limit, "not json", "", "a\rb", "{\"z\": 1, \"a\": 2}",
                                       "last without a newline"};
  EXPECT_TRUE(got == expected) << got.size() << " frames";
  EXPECT_EQ(rest, "");
  EXPECT_EQ(relay.errors(), "");
  EXPECT_EQ(app.received(), origin_line());
}

TEST_F(RelayProgram, TheAppsLastLineIsMeasuredLikeEveryOther) {
  // A last line has no "\n", so nothing is taken off it, a "\r" included.
  const std::string at_limit(1'048'576, 'a');
  struct Case {
    const char* name;
    std::string last;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"at the limit", at_limit, {at_limit}},
      {"one byte over", at_limit + "b", {}},
      {"at the limit with a carriage return", at_limit + "\r", {}},
  };
  for (const auto& c : cases) {
    TempFolder home;
    StandInApp app(home.path() / "com.larkmoor.desktop" / "chrome.sock");
    app.serve("{}\n" + c.last, StandInApp::After::Close);
    Relay relay({extension_origin, home.path()});
    EXPECT_EQ(relay.wait(), 0) << c.name;
    std::string rest;
    auto got = frames(relay.output(), &rest);
    std::vector<std::string> expected = {"{}"};
    expected.insert(expected.end(), c.frames.begin(), c.frames.end());
    EXPECT_TRUE(got == expected) << c.name << ": " << got.size() << " frames";
    EXPECT_EQ(rest, "") << c.name;
  }
}

TEST_F(RelayProgram, AppTextThatIsNotUtf8IsAnError) {
  StandInApp app(socket_path());
  app.serve("{\"type\":\"call\"}\n\xc0\xaf\n", StandInApp::After::Close);
  Relay relay(options());
  EXPECT_EQ(relay.wait(), 1);
  EXPECT_EQ(frames(relay.output()), std::vector<std::string>{"{\"type\":\"call\"}"});
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, RefusedByTheAppEndsWithStatusZero) {
  Runtime runtime;
  auto hub = listening_hub(runtime, {});
  Relay relay(options());
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(relay.output(), "");
  EXPECT_FALSE(hub->linked());
}

TEST_F(RelayProgram, LinksAnAcceptedExtensionToTheHub) {
  Runtime runtime;
  auto hub = listening_hub(runtime, {extension_id});
  auto events = [&] {
    std::vector<Value> all;
    eventually([&] {
      auto more = runtime.run(hub->receive(0ms));
      all.insert(all.end(), more.begin(), more.end());
      return !all.empty();
    });
    return all;
  };

  Relay relay(options());
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  relay.feed(frame(R"({ "type": "hello", "version": "1.0" })") + frame("nonsense") +
                 frame(R"({"type":"shared","tab":{"id":3,"url":"https://example.test/"}})"),
             false);
  std::vector<Value> got = events();
  if (got.size() < 2) {
    auto more = events();
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, (std::vector<Value>{Value::parse(R"({"type":"hello","version":"1.0"})"),
                                     Value::parse(R"({"type":"shared","tab":{"id":3,"url":"https://example.test/"}})")}));

  ASSERT_EQ(hub->send(Value::parse(R"({"type":"call","id":1,"args":{"b":2,"a":1}})")), lm_local::SendOutcome::Sent);
  ASSERT_TRUE(eventually([&] { return !frames(relay.output()).empty(); }));
  EXPECT_EQ(frames(relay.output()), std::vector<std::string>{R"({"args":{"a":1,"b":2},"id":1,"type":"call"})"});

  // The browser closes its end: the relay ends with 0 and the hub hears of it.
  relay.close_input();
  EXPECT_EQ(relay.wait(), 0);
  EXPECT_EQ(events(), (std::vector<Value>{{{"type", "unlinked"}}}));
  EXPECT_FALSE(hub->linked());
  EXPECT_EQ(relay.errors(), "");
}

TEST_F(RelayProgram, AnIdleRelayMapsNoneOfTheApp) {
  // A relay lives as long as the browser: linked and idle, it must not have loaded the window
  // shell, the web view or any library only the app needs.
  Runtime runtime;
  auto hub = listening_hub(runtime, {extension_id});
  Relay relay(options());
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));

  std::ifstream file("/proc/" + std::to_string(relay.pid()) + "/maps");
  const std::string maps{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Read from the relay itself, not from a process that has already gone.
  ASSERT_NE(maps.find(fs::canonical(program).string()), std::string::npos) << maps;
  for (const char* library : {"liblarkmoor-app", "libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libcurl",
                              "libicu", "libssl", "libcrypto", "libsecret", "libarchive", "libglib", "libgio"}) {
    EXPECT_EQ(maps.find(std::string("/") + library), std::string::npos) << library << " is mapped:\n" << maps;
  }
  relay.close_input();
  EXPECT_EQ(relay.wait(), 0);
}

TEST_F(RelayProgram, AFullBrowserPipeKeepsFlowing) {
  // Many frames, fed as fast as the hub takes them, so the browser's pipe fills again and again.
  Runtime runtime;
  auto hub = listening_hub(runtime, {extension_id});
  Relay relay(options());
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));

  const std::size_t total = 5'000;  // the 64 KiB pipe fills dozens of times over
  const std::string one = frame(R"({"type":"hello","text":")" + std::string(1'000, 't') + "\"}");
  std::mutex mutex;
  std::condition_variable moved;
  std::size_t received = 0;
  bool stalled = false;
  std::string batch;
  std::thread browser([&] {
    // The hub keeps 1,000 events at most: stay a few hundred ahead of the receiver.
    for (std::size_t sent = 0; sent < total; sent += 100) {
      std::unique_lock lock(mutex);
      moved.wait(lock, [&] { return sent - received < 300 || stalled; });
      if (stalled) return;
      lock.unlock();
      batch.clear();
      for (int i = 0; i < 100; ++i) batch += one;
      relay.feed(batch, false);
    }
  });
  // An empty answer alone is no stall: a wake can find the events already taken. Only a long
  // time without any event is.
  auto progress = std::chrono::steady_clock::now();
  while (true) {
    auto events = runtime.run(hub->receive(1s));
    auto now = std::chrono::steady_clock::now();
    if (!events.empty()) progress = now;
    std::lock_guard lock(mutex);
    received += events.size();
    moved.notify_all();
    if (now - progress > 30s) stalled = true;
    if (stalled || received >= total) break;
  }
  browser.join();
  EXPECT_EQ(received, total);
  relay.close_input();
  EXPECT_EQ(relay.wait(), 0);
}

// Host manifests in the browsers' folders.
class Manifests : public ::testing::Test {
 protected:
  fs::path manifest(const char* browser) {
    return folder.path() / browser / "NativeMessagingHosts" / lm_desktop::chrome::manifest_name;
  }
  void put(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
  }

  TempFolder folder;
  Captured logs;
};

TEST_F(Manifests, NoBrowserFolderDoesNothing) {
  lm_desktop::chrome::register_in(folder.path());
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(Manifests, OursIsRemovedWhereverItIs) {
  put(manifest("google-chrome"));
  put(manifest("BraveSoftware/Brave-Browser"));
  fs::create_directories(folder.path() / "chromium");  // a browser without our manifest
  const fs::path neighbour = folder.path() / "google-chrome" / "NativeMessagingHosts" / "org.other.json";
  put(neighbour);
  // A folder that is not a browser's is left alone.
  const fs::path elsewhere = folder.path() / "vivaldi" / "NativeMessagingHosts" / lm_desktop::chrome::manifest_name;
  put(elsewhere);

  lm_desktop::chrome::register_in(folder.path());
  EXPECT_FALSE(fs::exists(manifest("google-chrome")));
  EXPECT_FALSE(fs::exists(manifest("BraveSoftware/Brave-Browser")));
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_directory(folder.path() / "chromium"));
  EXPECT_FALSE(fs::exists(folder.path() / "chromium" / "NativeMessagingHosts"));
  EXPECT_EQ(logs.size(), 0u);
}

TEST_F(Manifests, OnlyAFileOrALinkIsOurs) {
  const fs::path elsewhere = folder.path() / "kept.json";
  put(elsewhere);
  struct Case {
    const char* browser;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"google-chrome", [&](const fs::path& at) { put(at); }, true},
      {"google-chrome-beta", [&](const fs::path& at) { fs::create_directories(at.parent_path()); fs::create_symlink(elsewhere, at); }, true},
      {"chromium", [&](const fs::path& at) { fs::create_directories(at.parent_path()); fs::create_symlink(folder.path() / "gone", at); }, true},
      {"microsoft-edge", [&](const fs::path& at) { fs::create_directories(at); }, false},
  };
  for (const auto& c : cases) c.make(manifest(c.browser));
  lm_desktop::chrome::register_in(folder.path());
  for (const auto& c : cases) {
    std::error_code ec;
    const bool present = fs::symlink_status(manifest(c.browser), ec).type() != fs::file_type::not_found;
    EXPECT_EQ(present, !c.removed) << c.browser;
  }
  // What a link pointed at is not ours; a folder in the way is reported.
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_directory(manifest("microsoft-edge")));
  auto warnings = logs.containing("the extension's host was not registered there");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("folder=" + (folder.path() / "microsoft-edge" / "NativeMessagingHosts").string()),
            std::string::npos)
      << warnings[0];
}

TEST_F(Manifests, AFailureIsLoggedAndTheNextBrowserStillTended) {
  // Something in the way that removal cannot take: a folder with a file in it.
  put(manifest("microsoft-edge") / "inside");
  put(manifest("BraveSoftware/Brave-Browser"));
  lm_desktop::chrome::register_in(folder.path());
  EXPECT_FALSE(fs::exists(manifest("BraveSoftware/Brave-Browser")));
  auto warnings = logs.containing("the extension's host was not registered there");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_desktop::chrome:"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("folder=" + (folder.path() / "microsoft-edge" / "NativeMessagingHosts").string()),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("err="), std::string::npos);
}

// The link's start-up reads the per-user folders from the environment.
class StartLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  TempFolder folder;
  Captured logs;
  Runtime runtime;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(StartLink, ListensRefusesAndClearsManifests) {
  const fs::path manifest = folder.path() / "chromium" / "NativeMessagingHosts" / lm_desktop::chrome::manifest_name;
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << "{}";
  auto hub = std::make_shared<Chrome>();
  hub->allow({extension_id});  // start-up sets the list, to nothing

  lm_desktop::chrome::start_link(hub, runtime.executor());
  const fs::path socket = folder.path() / "com.larkmoor.desktop" / "chrome.sock";
  EXPECT_EQ(lm_desktop::chrome::socket(), socket);
  struct stat file {};
  ASSERT_EQ(::stat(socket.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(manifest));

  auto peer = Peer::connect(socket);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->write(lm_local::chrome::origin_line(extension_origin)));
  EXPECT_TRUE(peer->closed_silently());
  EXPECT_EQ(logs.containing("an extension the app does not know tried to link").size(), 1u);
  EXPECT_TRUE(logs.containing("no link to Chrome").empty());
}

TEST_F(StartLink, ASocketThatCannotListenIsOneWarning) {
  // A file where the app's folder belongs.
  std::ofstream(folder.path() / "com.larkmoor.desktop") << "in the way";
  auto hub = std::make_shared<Chrome>();
  lm_desktop::chrome::start_link(hub, runtime.executor());
  auto warnings = logs.containing("no link to Chrome");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_desktop:"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("err="), std::string::npos) << warnings[0];
  EXPECT_FALSE(hub->linked());
}

}  // namespace
