#include "lm_local/chrome.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "common/hostile.hpp"
#include "lm-local/chrome_fixture.hpp"

using lm_local::Chrome;
using lm_local::SendOutcome;
using support::json::Value;
using namespace chrome_test;

namespace {

constexpr const char* accepted_id = "abcdefghijklmnopabcdefghijklmnop";
const std::string accepted_origin = std::string("chrome-extension://") + accepted_id + "/";

std::string origin_line(const std::string& origin) { return lm_local::chrome::origin_line(origin); }

// A hub listening on a socket in a throwaway folder, served by a runtime of its own.
class Hub : public ::testing::Test {
 protected:
  void start(std::vector<std::string> ids, Chrome::Limits limits = {}) {
    hub = std::make_shared<Chrome>(limits);
    hub->allow(ids);
    auto status = runtime.run(Chrome::listen(hub, path));
    ASSERT_TRUE(status) << status.error().message();
  }
  std::vector<Value> receive(std::chrono::milliseconds longest = 0ms) {
    return runtime.run(hub->receive(longest));
  }
  // A peer that announced an accepted origin and is linked once the hub says so.
  Peer link() {
    auto peer = Peer::connect(path);
    EXPECT_TRUE(peer);
    EXPECT_TRUE(peer->write(origin_line(accepted_origin)));
    return std::move(*peer);
  }

  TempFolder folder;
  fs::path path = folder.path() / "nested" / "com.larkmoor.desktop" / "chrome.sock";
  Captured logs;
  Runtime runtime;
  std::shared_ptr<Chrome> hub;
};

TEST_F(Hub, SocketFileIsPrivateAndReplacesAStaleOne) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path) << "left by an earlier run"; }
  start({accepted_id});
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_TRUE(Peer::connect(path));
}

TEST_F(Hub, ListenFailsWithTheSystemError) {
  hub = std::make_shared<Chrome>();
  // A file where the folder should be.
  { std::ofstream(folder.path() / "file") << "x"; }
  auto blocked = runtime.run(Chrome::listen(hub, folder.path() / "file" / "chrome.sock"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);

  auto too_long = runtime.run(Chrome::listen(hub, folder.path() / std::string(120, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), std::errc::filename_too_long);

  auto zero = runtime.run(Chrome::listen(hub, folder.path() / std::string("a\0b", 3)));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), std::errc::invalid_argument);
}

TEST_F(Hub, EmptyListRefusesEveryExtension) {
  start({});
  auto peer = Peer::connect(path);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->write(origin_line(accepted_origin)));
  EXPECT_TRUE(peer->closed_silently());
  auto warnings = logs.containing("an extension the app does not know tried to link");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN lm_local::chrome:"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("origin=" + accepted_origin), std::string::npos) << warnings[0];
  EXPECT_FALSE(hub->linked());
  EXPECT_EQ(hub->send({{"type", "call"}}), SendOutcome::NoLink);
  EXPECT_TRUE(receive().empty());
}

TEST_F(Hub, OriginMustMatchByteForByte) {
  start({accepted_id});
  for (std::string origin : {std::string("chrome-extension://") + accepted_id,
                             std::string("chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"),
                             std::string("Chrome-extension://") + accepted_id + "/"}) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write(origin_line(origin)));
    EXPECT_TRUE(peer->closed_silently()) << origin;
    EXPECT_EQ(logs.containing("origin=" + origin).size(), 1u) << origin;
  }
  EXPECT_FALSE(hub->linked());
}

TEST_F(Hub, RefusedOriginsAreLoggedCutTo200Characters) {
  start({});
  const std::string scheme = "chrome-extension://";
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  struct Case {
    std::string origin;
    std::string logged;
  } cases[] = {
      {scheme + std::string(181, 'a'), scheme + std::string(181, 'a')},  // 200 characters: whole
      {scheme + std::string(182, 'b'), scheme + std::string(181, 'b')},
      {scheme + std::string(4'000, 'c') + "/", scheme + std::string(181, 'c')},
      // Characters, not bytes: a two-byte character is never split.
      {scheme + accents + "/", scheme + accents.substr(0, 2 * 181)},
  };
  for (const auto& c : cases) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write(origin_line(c.origin)));
    EXPECT_TRUE(peer->closed_silently());
    const auto marker = "origin=" + c.logged.substr(0, 30);
    ASSERT_TRUE(eventually([&] { return !logs.containing(marker).empty(); })) << c.logged.size();
    const auto line = logs.containing(marker).back();
    EXPECT_EQ(line.substr(line.find("origin=") + 7), c.logged) << c.origin.size();
  }
}

TEST_F(Hub, BadFirstLinesCloseWithoutAWord) {
  start({accepted_id}, Chrome::Limits{200ms});
  const std::string lines[] = {
      "{\"type\":\"hello\"}\n",
      "not json\n",
      "[\"origin\"]\n",
      "{\"type\":\"origin\"}\n",
      "{\"type\":\"origin\",\"origin\":7}\n",
      "{\"type\":\"Origin\",\"origin\":\"" + accepted_origin + "\"}\n",
      "{\"origin\":\"" + accepted_origin + "\"}\n",
      "\xff\n",
      "",  // nothing at all: closed once the first-line limit passes
  };
  for (const auto& line : lines) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    if (!line.empty()) {
      ASSERT_TRUE(peer->write(line));
    }
    EXPECT_TRUE(peer->closed_silently(2s)) << line;
  }
  EXPECT_EQ(logs.size(), 0u);
  EXPECT_FALSE(hub->linked());
  EXPECT_TRUE(receive().empty());
}

TEST_F(Hub, AnOriginLineIsAFewKibibytesAtMost) {
  // The time limit for the first line is far away: only its length can close a connection here.
  start({accepted_id}, Chrome::Limits{60s});
  // The accepted origin line with blanks inside its JSON, `length` bytes with its "\n".
  const auto padded = [](std::size_t length) {
    std::string line = origin_line(accepted_origin);
    line.insert(1, length - line.size(), ' ');
    return line;
  };
  struct Case {
    std::string line;
    bool links;
  };
  const Case cases[] = {
      {padded(4'097), true},
      {padded(4'097).insert(4'096, "\r"), true},  // the "\r" before the "\n" does not count
      {padded(4'098), false},
  };
  for (const auto& c : cases) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write(c.line));
    if (c.links) {
      EXPECT_TRUE(eventually([&] { return hub->linked(); })) << c.line.size();
      peer->close_writing();
      EXPECT_TRUE(eventually([&] { return !hub->linked(); })) << c.line.size();
    } else {
      EXPECT_TRUE(peer->closed_silently(10s)) << c.line.size();
      EXPECT_FALSE(hub->linked()) << c.line.size();
    }
  }
  EXPECT_EQ(logs.containing("tried to link").size(), 0u);

  // A first line that never ends is not read on and on: the hub closes it once it is too long.
  auto endless = Peer::connect(path);
  ASSERT_TRUE(endless);
  const auto before = static_cast<long long>(testing_support::resident_bytes());
  const std::size_t most = 256u << 20;
  const std::size_t sent = testing_support::send_until_refused(endless->fd(), std::string(64 * 1024, 'a'), most);
  const auto grown = static_cast<long long>(testing_support::resident_bytes()) - before;
  EXPECT_LT(sent, most);
  EXPECT_LT(grown, 32ll << 20);
  EXPECT_FALSE(hub->linked());
}

TEST_F(Hub, ConnectionsWaitingForTheirOriginAreCappedOldestFirst) {
  // The time limit for the first line is far away: only the cap can close a connection here.
  start({accepted_id}, Chrome::Limits{60s, 3});
  std::vector<Peer> idle;
  for (int i = 0; i < 10; ++i) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    idle.push_back(std::move(*peer));
  }
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(idle[i].closed_silently(10s)) << i;
  // An extension coming after them links, and once linked it no longer counts as waiting.
  auto linked = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  for (int i = 0; i < 10; ++i) {
    auto peer = Peer::connect(path);
    ASSERT_TRUE(peer);
    idle.push_back(std::move(*peer));
  }
  EXPECT_TRUE(idle[12].closed_silently(10s)) << "the cap let idle connections pile up";
  EXPECT_TRUE(hub->linked());
  ASSERT_TRUE(linked.write("{\"type\":\"hello\"}\n"));
  EXPECT_TRUE(eventually([&] { return receive().size() == 1; }));
}

TEST_F(Hub, FirstLineLimitIsFiveSecondsUnlessTold) { EXPECT_EQ(Chrome::Limits{}.first_line, 5s); }

TEST_F(Hub, ALastOriginLineWithoutNewlineCounts) {
  start({accepted_id});
  auto peer = Peer::connect(path);
  ASSERT_TRUE(peer);
  std::string line = origin_line(accepted_origin);
  line.pop_back();
  ASSERT_TRUE(peer->write(line));
  peer->close_writing();
  // It links and, its stream being over, unlinks at once.
  std::vector<Value> events;
  ASSERT_TRUE(eventually([&] {
    auto more = receive();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  })) << hub->linked();
  EXPECT_EQ(events, (std::vector<Value>{{{"type", "unlinked"}}}));
  EXPECT_FALSE(hub->linked());
}

TEST_F(Hub, LinkedExtensionEventsAndMessages) {
  start({accepted_id});
  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));

  ASSERT_TRUE(peer.write(
      "{\"type\":\"shared\",\"tab\":7}\r\n"
      "{\"type\":\"other\"}\n"
      "not json\n"
      "[{\"type\":\"hello\"}]\n"
      "{\"type\":7}\n"
      "\n"
      "{\"type\":\"hello\",\"x\":[1,2]}\n"
      "{\"type\":\"unshared\"}\n"
      "{\"type\":\"answer\",\"id\":1}\n"
      // A key given twice keeps its last value, the type's included.
      "{\"type\":\"answer\",\"id\":1,\"id\":2,\"r\":{\"k\":1,\"k\":[3]}}\n"
      "{\"type\":\"answer\",\"type\":\"other\"}\n"
      "{\"type\":\"other\",\"type\":\"hello\"}\n"));
  std::vector<Value> events;
  ASSERT_TRUE(eventually([&] {
    auto more = receive();
    events.insert(events.end(), more.begin(), more.end());
    return events.size() >= 6;
  }));
  std::vector<Value> expected = {
      {{"type", "shared"}, {"tab", 7}},
      {{"type", "hello"}, {"x", {1, 2}}},
      {{"type", "unshared"}},
      {{"type", "answer"}, {"id", 1}},
      {{"type", "answer"}, {"id", 2}, {"r", {{"k", {3}}}}},
      {{"type", "hello"}},
  };
  EXPECT_EQ(events, expected);

  Value message = Value::parse(R"({ "type": "call", "b": 1, "a": {"z": true, "y": [ 1, 2 ]} })");
  ASSERT_EQ(hub->send(message), SendOutcome::Sent);
  ASSERT_EQ(hub->send({{"type", "sessions"}}), SendOutcome::Sent);
  std::string line;
  ASSERT_EQ(peer.line(line), Peer::Got::Line);
  EXPECT_EQ(line, R"({"a":{"y":[1,2],"z":true},"b":1,"type":"call"})");
  ASSERT_EQ(peer.line(line), Peer::Got::Line);
  EXPECT_EQ(line, R"({"type":"sessions"})");

  // The extension goes: one "unlinked" and no link.
  peer.close_writing();
  ASSERT_TRUE(eventually([&] { return !hub->linked(); }));
  EXPECT_EQ(receive(), (std::vector<Value>{{{"type", "unlinked"}}}));
  EXPECT_EQ(hub->send({{"type", "call"}}), SendOutcome::NoLink);
  EXPECT_EQ(peer.line(line), Peer::Got::End);
}

TEST_F(Hub, TextThatIsNotUtf8EndsTheLink) {
  start({accepted_id});
  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  ASSERT_TRUE(peer.write("{\"type\":\"hello\"}\n\"\xc3\x28\"\n{\"type\":\"answer\"}\n"));
  EXPECT_TRUE(peer.closed_silently());
  ASSERT_TRUE(eventually([&] { return !hub->linked(); }));
  EXPECT_EQ(receive(), (std::vector<Value>{{{"type", "hello"}}, {{"type", "unlinked"}}}));
}

TEST_F(Hub, ASecondExtensionReplacesTheFirst) {
  start({accepted_id});
  Peer first = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  Peer second = link();
  std::vector<Value> events;
  ASSERT_TRUE(eventually([&] {
    auto more = receive();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  }));
  EXPECT_EQ(events, (std::vector<Value>{{{"type", "unlinked"}}}));
  EXPECT_TRUE(hub->linked());

  // Messages now go to the second; the first hears nothing more.
  ASSERT_EQ(hub->send({{"type", "call"}, {"n", 2}}), SendOutcome::Sent);
  std::string line;
  ASSERT_EQ(second.line(line), Peer::Got::Line);
  EXPECT_EQ(line, R"({"n":2,"type":"call"})");

  // The replaced connection stays open until its next line, which is ignored.
  ASSERT_TRUE(first.write("{\"type\":\"hello\",\"from\":\"first\"}\n"));
  EXPECT_EQ(first.line(line, 5s), Peer::Got::End);
  EXPECT_TRUE(hub->linked());
  ASSERT_TRUE(second.write("{\"type\":\"hello\",\"from\":\"second\"}\n"));
  events.clear();
  ASSERT_TRUE(eventually([&] {
    auto more = receive();
    events.insert(events.end(), more.begin(), more.end());
    return !events.empty();
  }));
  // Only the second one's event, and no second "unlinked" for the replaced link.
  EXPECT_EQ(events, (std::vector<Value>{{{"type", "hello"}, {"from", "second"}}}));

  second.close_writing();
  ASSERT_TRUE(eventually([&] { return !hub->linked(); }));
  EXPECT_EQ(receive(), (std::vector<Value>{{{"type", "unlinked"}}}));
}

TEST_F(Hub, SendOutcomes) {
  start({accepted_id});
  // {"data":"…","type":"call"} is 25 bytes around the text.
  auto call_of_size = [](std::size_t size) {
    return Value{{"type", "call"}, {"data", std::string(size - 25, 'd')}};
  };
  ASSERT_EQ(support::json::write_sorted(call_of_size(1'048'576)).size(), 1'048'576u);

  struct Case {
    const char* name;
    Value message;
    SendOutcome without_link;
    SendOutcome with_link;
  };
  const Case cases[] = {
      {"hello", {{"type", "hello"}}, SendOutcome::NotAllowed, SendOutcome::NotAllowed},
      {"array", Value::array({"call"}), SendOutcome::NotAllowed, SendOutcome::NotAllowed},
      {"no type", {{"call", true}}, SendOutcome::NotAllowed, SendOutcome::NotAllowed},
      {"type not text", {{"type", 1}}, SendOutcome::NotAllowed, SendOutcome::NotAllowed},
      {"call", {{"type", "call"}}, SendOutcome::NoLink, SendOutcome::Sent},
      {"sessions", {{"type", "sessions"}}, SendOutcome::NoLink, SendOutcome::Sent},
      {"call at the limit", call_of_size(1'048'576), SendOutcome::NoLink, SendOutcome::Sent},
      {"call over the limit", call_of_size(1'048'577), SendOutcome::TooLarge, SendOutcome::TooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(hub->send(c.message), c.without_link) << c.name;

  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  std::vector<std::string> expected_lines;
  for (const auto& c : cases) {
    EXPECT_EQ(hub->send(c.message), c.with_link) << c.name;
    if (c.with_link == SendOutcome::Sent) expected_lines.push_back(support::json::write_sorted(c.message));
  }
  for (const auto& expected : expected_lines) {
    std::string line;
    ASSERT_EQ(peer.line(line), Peer::Got::Line);
    EXPECT_EQ(line, expected);
  }
}

TEST_F(Hub, WriterThatFailedGivesNoLink) {
  start({accepted_id});
  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  // The extension stops reading, so writing to it fails; its link stays recorded.
  ::shutdown(peer.fd(), SHUT_RD);
  EXPECT_EQ(hub->send({{"type", "call"}}), SendOutcome::Sent);
  EXPECT_TRUE(eventually([&] { return hub->send({{"type", "call"}}) == SendOutcome::NoLink; }));
  EXPECT_TRUE(hub->linked());
}

TEST_F(Hub, EventQueueKeepsTheNewestThousand) {
  start({});
  for (int i = 0; i < 1001; ++i) hub->deliver({{"type", "hello"}, {"n", i}});
  auto events = receive();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front()["n"], 1);
  EXPECT_EQ(events.back()["n"], 1000);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i]["n"], static_cast<int>(i) + 1);
  EXPECT_TRUE(receive().empty());
}

TEST_F(Hub, EventQueueKeepsTheNewestThatFitIntoItsBytes) {
  start({});
  constexpr std::size_t limit = lm_local::chrome::event_bytes_limit;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the events delivered, in order
    std::vector<int> kept;           // which of them come back, by position
  } cases[] = {
      {"exactly the limit", {limit / 2, limit / 2}, {0, 1}},
      {"one byte over drops the oldest", {limit / 2, limit / 2, 1}, {1, 2}},
      {"as many oldest as it takes", {limit / 4, limit / 4, limit / 4, limit / 4, limit}, {4}},
      {"an event larger than the queue is dropped alone", {10, limit + 1, 20}, {0, 2}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.sizes.size(); ++i) hub->deliver({{"type", "hello"}, {"n", i}}, c.sizes[i]);
    std::vector<int> kept;
    for (const auto& event : receive()) kept.push_back(event["n"].get<int>());
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST_F(Hub, ALinkedExtensionCannotQueueMoreThanTheByteLimit) {
  start({accepted_id});
  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  // Lines of exactly 2 MiB: 32 of them fill the queue to the byte.
  constexpr std::size_t line_size = 2 * 1024 * 1024;
  constexpr int lines = 40;
  for (int i = 0; i < lines; ++i) {
    std::string head = R"({"type":"shared","n":)" + std::to_string(i) + R"(,"pad":")";
    std::string line = head + std::string(line_size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(line.size(), line_size);
    ASSERT_TRUE(peer.write(line + "\n"));
  }
  // The end of the stream comes after every line was read; the "unlinked" event it brings needs
  // room too.
  peer.close_writing();
  ASSERT_TRUE(eventually([&] { return !hub->linked(); }));
  auto events = receive();
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(events.front()["n"], lines - 31);
  EXPECT_EQ(events[30]["n"], lines - 1);
  EXPECT_EQ(events.back(), (support::json::Value{{"type", "unlinked"}}));
}

TEST_F(Hub, ReceiveWaitsAndWakesEveryReceiver) {
  start({});
  // Nothing queued: an empty answer once the longest wait has passed.
  EXPECT_TRUE(receive(50ms).empty());

  // Queued already: at once, even with a long wait.
  hub->deliver({{"type", "hello"}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(60s).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // Two receivers waiting: one delivery wakes both, one of them takes the event.
  auto first = boost::asio::co_spawn(runtime.executor(), hub->receive(60s), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.executor(), hub->receive(60s), boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  hub->deliver({{"type", "answer"}});
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().size() + second.get().size(), 1u);
}

// The peer check needs a process of another user: a child that becomes "nobody".
TEST_F(Hub, PeerOfAnotherUserIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\"";
  start({accepted_id});
  // Let the other user reach the socket at all: folders it may enter, and a socket file it may
  // write to (0600 alone already keeps it out, checked first).
  for (fs::path p = path.parent_path(); p != folder.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);

  enum : int { refused = 10, closed_silently = 11, answered = 12, connected = 13, no_user = 14 };
  auto as_nobody = [&](bool expect_refused) {
    std::string line = origin_line(accepted_origin);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(no_user);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address;
      fill_address(path, address);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(refused);
      if (expect_refused) ::_exit(connected);
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      char c;
      ssize_t n = ::recv(fd, &c, 1, 0);
      ::_exit(n <= 0 ? closed_silently : answered);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_nobody(true), refused);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(as_nobody(false), closed_silently);
  EXPECT_FALSE(hub->linked());
  EXPECT_EQ(logs.size(), 0u);
  EXPECT_TRUE(receive().empty());
  // The owner is still served.
  Peer peer = link();
  EXPECT_TRUE(eventually([&] { return hub->linked(); }));
}

}  // namespace

namespace {

// Volume: an extension that writes as fast as the hub takes its events.
TEST_F(Hub, KeepsUpWithABusyExtension) {
  start({accepted_id});
  Peer peer = link();
  ASSERT_TRUE(eventually([&] { return hub->linked(); }));
  const std::size_t total = 20'000;
  const std::string line = R"({"text":")" + std::string(1'000, 't') + R"(","type":"hello"})" + "\n";
  std::mutex mutex;
  std::condition_variable moved;
  std::size_t received = 0;
  bool stalled = false;
  std::thread extension([&] {
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += line;
    for (std::size_t sent = 0; sent < total; sent += 100) {
      std::unique_lock lock(mutex);
      moved.wait(lock, [&] { return sent - received < 300 || stalled; });
      if (stalled) return;
      lock.unlock();
      if (!peer.write(batch)) return;
    }
  });
  // An empty answer alone is no stall: a wake can find the events already taken. Only a long
  // time without any event is.
  auto progress = std::chrono::steady_clock::now();
  while (true) {
    auto events = receive(1s);
    auto now = std::chrono::steady_clock::now();
    if (!events.empty()) progress = now;
    std::lock_guard lock(mutex);
    received += events.size();
    moved.notify_all();
    if (now - progress > 30s) stalled = true;
    if (stalled || received >= total) break;
  }
  extension.join();
  EXPECT_EQ(received, total);
}

}  // namespace
