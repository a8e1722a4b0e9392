// The relay's two directions in-process, where their warnings can be seen (relay mode itself
// writes no log). The relay program as a whole is tested from the desktop's tests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/write_all.hpp"
#include "lm-local/chrome_fixture.hpp"
#include "lm_local/chrome.hpp"
#include "support/json.hpp"

using namespace chrome_test;
using testing_support::write_all;
namespace chrome = lm_local::chrome;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A browser pipe on one side, a socket pair on the other, one direction run between them.
struct Plumbing {
  Plumbing() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pipe_read = p[0];
    pipe_write = p[1];
    int s[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    relay_side = s[0];
    app_side = s[1];
  }
  ~Plumbing() {
    for (int fd : {pipe_read, pipe_write, relay_side, app_side})
      if (fd >= 0) ::close(fd);
  }
  static void close(int& fd) {
    ::close(fd);
    fd = -1;
  }
  int pipe_read, pipe_write, relay_side, app_side;
};

TEST(RelayDirections, BrowserMessageTooLargeIsReadAwayWithAWarning) {
  Captured logs;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string lines;
  };
  const std::string oversized = frame(std::string(8'388'609, ' '));
  const Case cases[] = {
      {"dropped, then the next relayed", oversized + frame(R"({"b":1,"a":2})"), true, "{\"a\":2,\"b\":1}\n"},
      {"announced, then the end", oversized.substr(0, 4), true, ""},
      {"cut short while read away", oversized.substr(0, 100'000), true, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = logs.containing("a message from Chrome too large to relay was dropped").size();
    Plumbing p;
    std::thread browser([&] {
      write_all(p.pipe_write, c.input);
      Plumbing::close(p.pipe_write);
    });
    auto status = chrome::browser_to_app(p.pipe_read, p.relay_side);
    browser.join();
    Plumbing::close(p.relay_side);
    EXPECT_EQ(bool(status), c.ok) << c.name;
    EXPECT_EQ(read_all(p.app_side), c.lines) << c.name;
    auto warnings = logs.containing("a message from Chrome too large to relay was dropped");
    ASSERT_EQ(warnings.size(), before + 1) << c.name;
    EXPECT_NE(warnings.back().find("WARN lm_local::chrome:"), std::string::npos);
    EXPECT_NE(warnings.back().find("bytes=8388609"), std::string::npos) << warnings.back();
  }
}

TEST(RelayDirections, LineTooLargeForTheBrowserIsDroppedWithAWarning) {
  Captured logs;
  Plumbing p;
  const std::string at_limit(1'048'576, 'a');
  std::thread app([&] {
    write_all(p.app_side, at_limit + "\r\n" + std::string(1'048'577, 'b') + "\n" + "after\n");
    Plumbing::close(p.app_side);
  });
  std::string received;
  std::thread browser([&] { received = read_all(p.pipe_read); });
  auto status = chrome::app_to_browser(p.relay_side, p.pipe_write);
  Plumbing::close(p.pipe_write);
  app.join();
  browser.join();
  EXPECT_TRUE(status);
  EXPECT_EQ(frames(received), (std::vector<std::string>{at_limit, "after"}));
  auto warnings = logs.containing("a message too large for Chrome was dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_local::chrome:"), std::string::npos);
  EXPECT_NE(warnings[0].find("bytes=1048577"), std::string::npos) << warnings[0];
}

// Whatever the sizes of the frames and however the input is cut into reads, every message that is
// one JSON value arrives as the writer writes its value, in order, and nothing else does.
TEST(RelayDirections, BrowserMessagesArriveAsTheWriterWritesThem) {
  const auto record = [](int n) {
    return R"({"url":"https://example.test/p/)" + std::to_string(n) + R"(","id":)" + std::to_string(n) +
           R"(,"name":"item \u00e9 )" + std::to_string(n) + R"(","tags":["a","bc"],"score":1.5})";
  };
  const auto records = [&](std::size_t size) {
    std::string text = R"({"type":"hello","items":[)";
    for (int n = 0; text.size() < size; ++n) text += (n ? "," : "") + record(n);
    return text + R"(],"a":{"z":1,"z":2,"y":[3]}})";
  };
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::size_t write_size;  // the browser's writes are cut into pieces of this size; 0: all in the pipe first
  };
  // A pipe's worth of small messages, some of them no JSON, waiting before the relay reads: one
  // read takes them all, and they are re-written by two threads.
  std::vector<std::string> waiting;
  for (std::size_t size = 0; size < 60'000;) {
    waiting.push_back(waiting.size() % 7 == 3 ? std::string("{\"broken\":") : record(static_cast<int>(waiting.size())));
    size += waiting.back().size() + 4;
  }
  const Case cases[] = {
      {"many small ones, some not JSON",
       {R"({"b":1,"a":2})", "not json", "", R"([1, 2 ,{"d":{},"c":[]}])", "\"text\"", R"({"a":1,"a":2})", "{} {}",
        R"({"\n":1,"A":2})", "1e5"},
       1},
      {"small ones cut across reads", std::vector<std::string>(3000, R"({"type":"hello","text":"a bit of text"})"),
       4093},
      {"larger than a read, then small", {records(300'000), R"({"y":1,"x":2})", records(2'000'000), "[]"}, 65'536},
      {"one string of megabytes", {R"({"type":"hello","text":")" + std::string(3'000'000, 't') + R"("})"}, 1 << 20},
      {"a pipe's worth at once", waiting, 0},
  };
  for (const auto& c : cases) {
    std::string input;
    std::string expected;
    for (const auto& message : c.messages) {
      input += frame(message);
      if (auto value = support::json::parse(message, support::json::Duplicates::LastWins))
        expected += support::json::write_sorted(*value) + "\n";
    }
    Plumbing p;
    std::string lines;
    std::thread app([&] { lines = read_all(p.app_side); });
    if (c.write_size == 0) {
      ASSERT_LT(input.size(), 65'536u) << c.name;
      write_all(p.pipe_write, input);
      Plumbing::close(p.pipe_write);
    }
    std::thread browser([&] {
      for (std::size_t at = 0; c.write_size > 0 && at < input.size(); at += c.write_size)
        write_all(p.pipe_write, std::string_view(input).substr(at, c.write_size));
      if (p.pipe_write >= 0) Plumbing::close(p.pipe_write);
    });
    auto status = chrome::browser_to_app(p.pipe_read, p.relay_side);
    browser.join();
    Plumbing::close(p.relay_side);
    app.join();
    EXPECT_TRUE(status) << c.name;
    EXPECT_TRUE(lines == expected) << c.name << ": " << lines.size() << " bytes against " << expected.size();
  }
}

// A large message's line may point into the memory the message was read into, so that memory is
// not read into again before the line has gone, whatever the app's pace. Here the app reads nothing
// until the relay reads no more, the first line still partly unsent (more than the socket takes),
// and then each line must still be the message it came from.
TEST(RelayDirections, ALargeLineGoesWholeBeforeItsMemoryIsReadInto) {
  const auto message = [](char fill) {
    const std::string start = R"({"type":"hello","text":")";
    return start + std::string(8'388'608 - start.size() - 2, fill) + R"("})";
  };
  std::string input;
  std::string expected;
  for (char fill : {'a', 'b', 'c'}) {
    input += frame(message(fill));
    expected += R"({"text":")" + std::string(8'388'608 - 26, fill) + R"(","type":"hello"})" + "\n";
  }
  Plumbing p;
  std::atomic<bool> written = false;
  std::thread browser([&] {
    write_all(p.pipe_write, input);
    written = true;
    Plumbing::close(p.pipe_write);
  });
  std::string lines;
  std::thread app([&] {
    const int full = ::fcntl(p.pipe_read, F_GETPIPE_SZ);
    EXPECT_TRUE(eventually([&] {
      int unread = 0;
      ::ioctl(p.pipe_read, FIONREAD, &unread);
      return unread == full || written;
    }));
    lines = read_all(p.app_side);
  });
  auto status = chrome::browser_to_app(p.pipe_read, p.relay_side);
  browser.join();
  Plumbing::close(p.relay_side);
  app.join();
  EXPECT_TRUE(status);
  EXPECT_TRUE(lines == expected) << lines.size() << " bytes against " << expected.size();
}

TEST(RelayDirections, BrowserDirectionEnds) {
  struct Case {
    const char* name;
    std::string input;
    bool close_app;  // the app has closed its end before anything is sent
    bool ok;
  };
  const std::string message = frame(R"({"a":1})");
  const Case cases[] = {
      {"the input ends between frames", message, false, true},
      {"the input ends within a header", message + message.substr(0, 2), false, true},
      {"the input ends within a small message", message + message.substr(0, 6), false, false},
      {"the input ends within a large message", frame(std::string(300'000, ' ')).substr(0, 60'000), false, false},
      {"the app has gone", message, true, true},
  };
  for (const auto& c : cases) {
    Plumbing p;
    if (c.close_app) Plumbing::close(p.app_side);
    write_all(p.pipe_write, c.input);
    Plumbing::close(p.pipe_write);
    auto status = chrome::browser_to_app(p.pipe_read, p.relay_side);
    EXPECT_EQ(bool(status), c.ok) << c.name;
  }
}

TEST(RelayDirections, OriginLineIsCompactWithOriginFirst) {
  EXPECT_EQ(chrome::origin_line("chrome-extension://abc/"),
            "{\"origin\":\"chrome-extension://abc/\",\"type\":\"origin\"}\n");
  EXPECT_EQ(chrome::origin_line("chrome-extension://\"q\"/"),
            "{\"origin\":\"chrome-extension://\\\"q\\\"/\",\"type\":\"origin\"}\n");
}

}  // namespace
