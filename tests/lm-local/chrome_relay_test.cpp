// The relay's two directions in-process, where their warnings can be seen (relay mode itself
// writes no log). The relay program as a whole is tested from the desktop's tests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lm-local/chrome_fixture.hpp"
#include "lm_local/chrome.hpp"

using namespace chrome_test;
namespace chrome = lm_local::chrome;

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
    Runtime runtime(1);
    Plumbing p;
    chrome::Stream input(runtime.executor(), p.pipe_read);
    chrome::Socket socket(runtime.executor(), boost::asio::local::stream_protocol(), p.relay_side);
    p.pipe_read = p.relay_side = -1;
    std::thread browser([&] {
      write_all(p.pipe_write, c.input);
      Plumbing::close(p.pipe_write);
    });
    auto status = runtime.run(chrome::browser_to_app(input, socket));
    browser.join();
    socket.close();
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
  Runtime runtime(1);
  Plumbing p;
  chrome::Socket socket(runtime.executor(), boost::asio::local::stream_protocol(), p.relay_side);
  chrome::Stream output(runtime.executor(), p.pipe_write);
  p.relay_side = p.pipe_write = -1;
  const std::string at_limit(1'048'576, 'a');
  std::thread app([&] {
    write_all(p.app_side, at_limit + "\r\n" + std::string(1'048'577, 'b') + "\n" + "after\n");
    Plumbing::close(p.app_side);
  });
  std::string received;
  std::thread browser([&] { received = read_all(p.pipe_read); });
  auto status = runtime.run(chrome::app_to_browser(socket, output));
  output.close();
  app.join();
  browser.join();
  EXPECT_TRUE(status);
  EXPECT_EQ(frames(received), (std::vector<std::string>{at_limit, "after"}));
  auto warnings = logs.containing("a message too large for Chrome was dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_local::chrome:"), std::string::npos);
  EXPECT_NE(warnings[0].find("bytes=1048577"), std::string::npos) << warnings[0];
}

TEST(RelayDirections, OriginLineIsCompactWithOriginFirst) {
  EXPECT_EQ(chrome::origin_line("chrome-extension://abc/"),
            "{\"origin\":\"chrome-extension://abc/\",\"type\":\"origin\"}\n");
  EXPECT_EQ(chrome::origin_line("chrome-extension://\"q\"/"),
            "{\"origin\":\"chrome-extension://\\\"q\\\"/\",\"type\":\"origin\"}\n");
}

}  // namespace
