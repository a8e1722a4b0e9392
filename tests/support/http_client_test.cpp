/*
 * Tests support::http::Client against a scripted local HTTP/1.1 Peer and, for HTTPS, a TLS server
 * run as a child process. A test builds a Peer whose Answer writes raw bytes back, then sends
 * Requests through send(), which runs the client's coroutine to completion on a private
 * io_context. It then checks the Response, or the Error's kind and head_received, and the raw
 * request text the Peer recorded. Covered are redirects that are not followed, body limits for
 * sized, chunked and close-ended answers, time-outs, connect, resolve and TLS failures, secrets
 * kept out of the log, use from several threads, and a runtime destroyed while a request is still
 * waiting.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "common/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using support::http::Error;
using support::http::Method;
using support::http::Request;
using support::http::Response;

// A scripted HTTP/1.1 peer on 127.0.0.1: reads one request per connection, records it, and lets
// the test decide what goes back (and when).
class Peer {
 public:
  using Answer = std::function<void(tcp::socket&)>;

  // Binding port 0 lets the system pick a free port, which is read back for url(); the listener is
  // ready before the constructor returns, so a client can connect at once.
  explicit Peer(Answer answer) : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stopping_, then connects once itself to wake the blocking accept, after which serve()
  // sees the flag and returns. Connection threads are joined only after the accept thread, so
  // connections_ no longer changes while it is walked.
  ~Peer() {
    stopping_ = true;
    try {
      tcp::socket poke(context_);
      poke.connect({asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Returns a copy under the lock, because connection threads may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard l(mutex_);
    return requests_;
  }

  // Write errors are ignored because the client may already have given up on the connection.
  static Answer reply(std::string raw, std::chrono::milliseconds delay = 0ms) {
    return [raw, delay](tcp::socket& s) {
      std::this_thread::sleep_for(delay);
      boost::system::error_code ec;
      asio::write(s, asio::buffer(raw), ec);
    };
  }

 private:
  // Each accepted socket gets its own thread, so a slow answer on one connection does not hold up
  // accepting the next.
  void serve() {
    for (;;) {
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { handle(s); });
    }
  }

  // read_until may already have read past the head (its first n bytes), so only the missing rest
  // of the body is read. Example: n = 120, Content-Length 15, 125 bytes in hand leaves 10 more to
  // read.
  void handle(tcp::socket& socket) {
    std::string data;
    boost::system::error_code ec;
    auto n = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return;
    std::string head = data.substr(0, n);
    std::size_t length = 0;
    // Both spellings are tried; a match of the later one overrides the earlier. Chunked request
    // bodies are not read.
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    if (data.size() < n + length) asio::read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(n + length - data.size()), ec);
    {
      std::lock_guard l(mutex_);
      requests_.push_back(data);
    }
    answer_(socket);
    // Shutting the sending half lets the client see the end of an answer that runs until close.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Wait for the client to hang up, so a slow answer is not cut short by our own close.
    char sink[256];
    while (!ec) socket.read_some(asio::buffer(sink), ec);
  }

  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  unsigned short port_ = 0;
  Answer answer_;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on the
  // accept thread.
  std::atomic<bool> stopping_{false};
  // Guards requests_ only.
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
  // Changed only by the accept thread until the destructor has joined it.
  std::vector<std::thread> connections_;
};

// create may fail; EXPECT_TRUE records that before the result is dereferenced.
std::shared_ptr<support::http::Client> make_client(support::http::Options options = {}) {
  auto c = support::http::Client::create(std::move(options));
  EXPECT_TRUE(c);
  return *c;
}

// co_spawn wants a default-constructible result; Result has no empty state.
asio::awaitable<std::optional<support::Result<Response, Error>>> boxed(support::http::Client& client, Request request) {
  // The optional always holds a value here, which send() and the tests dereference without
  // checking.
  co_return co_await client.send(std::move(request));
}

// A fresh io_context runs until the coroutine ends; use_future hands back its result, and an
// exception thrown inside would come out of get().
support::Result<Response, Error> send(support::http::Client& client, Request request) {
  asio::io_context context;
  auto future = asio::co_spawn(context, boxed(client, std::move(request)), asio::use_future);
  context.run();
  return *future.get();
}

TEST(HttpClient, RedirectComesBackWithLocationAndEverySetCookie) {
  Peer peer(Peer::reply(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: a=1; Path=/\r\n"
      "Set-Cookie: b=2; HttpOnly\r\nContent-Length: 0\r\n\r\n"));
  auto client = make_client();
  auto answer = send(*client, {.method = Method::Get, .url = peer.url("/auth/complete?code=x")});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 302u);
  EXPECT_EQ(answer->status_line(), "302 Found");
  // Header lookup ignores case: "location" finds the "Location" header.
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  // Both Set-Cookie headers come back in the order they were sent.
  EXPECT_EQ(answer->all("Set-Cookie"), (std::vector<std::string_view>{"a=1; Path=/", "b=2; HttpOnly"}));
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u) << "the redirect was followed";
  EXPECT_TRUE(seen[0].starts_with("GET /auth/complete?code=x HTTP/1.1\r\n")) << seen[0];
}

TEST(HttpClient, AnswerBodiesAreTakenOnlyUpToTheLimit) {
  constexpr std::size_t limit = 1000;
  const auto with_length = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
  };
  const auto chunked = [](std::size_t n) {
    // In pieces of at most 300 bytes, so the limit is crossed inside the body.
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = n; left > 0;) {
      // For n = 1001 the pieces are 300, 300, 300 and 101, so the limit of 1000 is crossed inside
      // the last piece.
      const std::size_t piece = std::min<std::size_t>(left, 300);
      char size[16];
      // Chunk sizes are hexadecimal: 300 is written "12c".
      std::snprintf(size, sizeof size, "%zx\r\n", piece);
      raw += size + std::string(piece, 'x') + "\r\n";
      left -= piece;
    }
    return raw + "0\r\n\r\n";
  };
  const auto until_close = [](std::size_t n) {
    // With neither a length nor chunks, the body ends only when the peer closes, which handle()
    // does by shutting its sending half.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(n, 'x');
  };
  struct Case {
    const char* name;
    std::string raw;
    // When set, this replaces options.max_body for that one request.
    std::optional<std::size_t> request_limit;
    std::optional<std::size_t> body;  // none: refused as too large
  } cases[] = {
      {"length at the limit", with_length(limit), {}, limit},
      {"length over the limit", with_length(limit + 1), {}, {}},
      {"chunks up to the limit", chunked(limit), {}, limit},
      {"chunks over the limit", chunked(limit + 1), {}, {}},
      {"until close, at the limit", until_close(limit), {}, limit},
      {"until close, over the limit", until_close(limit + 1), {}, {}},
      {"empty body with a limit of nothing", with_length(0), 0, 0},
      {"a request's own smaller limit", with_length(11), 10, {}},
      {"a request's own larger limit", chunked(5000), 5000, 5000},
  };
  support::http::Options options;
  options.max_body = limit;
  for (const auto& c : cases) {
    Peer peer(Peer::reply(c.raw));
    // Its own client, which lets go of the connection before the peer goes.
    auto client = make_client(options);
    // A set request_limit replaces the client's 1000: a limit of 10 refuses 11 bytes, and a limit
    // of 5000 admits 5000 bytes that the client's own limit would refuse.
    auto answer = send(*client, {.method = Method::Get, .url = peer.url(), .max_body = c.request_limit});
    if (c.body) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(answer->body.size(), *c.body) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().kind, Error::Kind::TooLarge) << c.name << ": " << answer.error().text;
      EXPECT_NE(answer.error().text.find("larger than"), std::string::npos) << answer.error().text;
    }
  }
}

TEST(HttpClient, SendsUserAgentHeadersAndBody) {
  Peer peer(Peer::reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]"));
  auto client = make_client();
  auto answer = send(*client, {.method = Method::Post,
                               .url = peer.url("/api/desktop/model-credential"),
                               .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
                               .body = R"({"session":"s"})"});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "[]");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_TRUE(r.starts_with("POST /api/desktop/model-credential HTTP/1.1\r\n")) << r;
  // The client adds its own User-Agent, which the caller did not pass.
  EXPECT_NE(r.find("\r\nUser-Agent: Larkmoor/0.1.0\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // No "Expect:" header, so the body goes out without waiting for an interim answer.
  EXPECT_EQ(r.find("Expect:"), std::string::npos);
  // The body follows the blank line byte for byte.
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"session\":\"s\"}")) << r;
}

TEST(HttpClient, HeadAndPostWithoutContentType) {
  Peer peer(Peer::reply("HTTP/1.1 204 No Content\r\n\r\n"));
  auto client = make_client();
  auto head = send(*client, {.method = Method::Head, .url = peer.url("/h")});
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 204u);
  auto post = send(*client, {.method = Method::Post, .url = peer.url("/auth/logout")});
  ASSERT_TRUE(post) << post.error().text;
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("HEAD /h HTTP/1.1\r\n"));
  EXPECT_TRUE(seen[1].starts_with("POST /auth/logout HTTP/1.1\r\n"));
  EXPECT_EQ(seen[1].find("Content-Type"), std::string::npos) << "no form type the caller did not ask for";
}

TEST(HttpClient, InterimAnswerHeadersAreNotKept) {
  // The interim 100 answer and the final 200 come in one write; only the final answer's headers
  // may be kept.
  Peer peer(Peer::reply("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 2\r\nContent-Length: 0\r\n\r\n"));
  auto client = make_client();
  auto answer = send(*client, {.url = peer.url()});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_FALSE(answer->header("X-Interim"));
  EXPECT_EQ(answer->header("x-final"), "2");
}

TEST(HttpClient, TimeOutsOfTheWholeRequest) {
  // The peer answers after 600 ms, or starts at once and stalls in the middle of the body.
  Peer slow(Peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 600ms));
  // The head promises 10 bytes but only 4 arrive; the other 6 never come while the client's 300 ms
  // run out.
  Peer stalls([](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")));
    std::this_thread::sleep_for(900ms);
  });
  struct Case {
    const char* name;
    // Held by reference; both peers outlive the loop.
    Peer& peer;
    std::chrono::milliseconds client_limit;
    std::optional<std::chrono::milliseconds> request_limit;
    bool answered;
  };
  // A request's own timeout replaces the client's whether it is shorter or longer: 200 ms fails
  // against the 600 ms answer, and 3000 ms lets it arrive.
  Case cases[] = {
      {"client limit too short", slow, 200ms, std::nullopt, false},
      {"request override shorter than the client's", slow, 5000ms, 200ms, false},
      {"request override longer than the client's", slow, 200ms, 3000ms, true},
      {"answer stalls in the body", stalls, 300ms, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto client = make_client({.timeout = c.client_limit});
    auto answer = send(*client, {.url = c.peer.url(), .timeout = c.request_limit});
    if (c.answered) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(answer->body, "ok") << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().kind, Error::Kind::Timeout) << c.name << ": " << answer.error().text;
    }
  }
}

TEST(HttpClient, ConnectionFailuresAreToldApart) {
  // A port nothing listens on.
  unsigned short closed_port = 0;
  {
    // The acceptor binds a free port and closes at the end of the block, leaving a port that
    // refuses connections.
    asio::io_context context;
    tcp::acceptor a(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // The limit leaves a loaded machine time to fail the lookup itself: a resolve cut off by the
  // connect limit is a time-out, which reads as a connect failure.
  auto client = make_client({.connect_timeout = 20s, .timeout = 30s});

  auto refused = send(*client, {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect) << refused.error().text;

  // ".invalid" is a reserved top-level name, so the lookup fails on any machine.
  auto unknown = send(*client, {.url = "http://no-such-host.invalid/"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Error::Kind::Resolve) << unknown.error().text;

  // An unsupported scheme is reported as Other, neither a connect nor a resolve failure.
  auto malformed = send(*client, {.url = "ftp://127.0.0.1/"});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, Error::Kind::Other) << malformed.error().text;
}

// A failure after the whole head arrived is an answer whose body could not be read; a failure
// before that is no answer at all. Both stay failures.
TEST(HttpClient, FailuresAfterTheHeadAreToldFromNoAnswer) {
  // Writes its part, then keeps the connection open for 3 s, well past the client's 1 s limit.
  const auto stall = [](std::string raw) {
    return [raw](tcp::socket& s) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(raw), ec);
      std::this_thread::sleep_for(3000ms);
    };
  };
  struct Case {
    const char* name;
    Peer::Answer answer;
    bool head_received;
  };
  // head_received is true once the status line and all headers have arrived, whatever fails after
  // that, error statuses included; a lone 100 answer does not count as a head.
  const Case cases[] = {
      {"body shorter than its length", Peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]"), true},
      {"broken chunk size", Peer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n[]\r\n0\r\n\r\n"), true},
      {"chunked body cut short", Peer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[]"), true},
      {"body stalls past the limit", stall("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n["), true},
      {"an error status whose body is cut short", Peer::reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\n\r\nx"), true},
      {"closed without a word", Peer::reply(""), false},
      {"not HTTP at all", Peer::reply("SSH-2.0-OpenSSH_9.2\r\n"), false},
      {"only an interim answer", Peer::reply("HTTP/1.1 100 Continue\r\n\r\n"), false},
      {"head stalls past the limit", stall("HTTP/1.1 200 OK\r\n"), false},
  };
  // One client serves all cases, so a failed request must not spoil the next one.
  auto client = make_client({.timeout = 1000ms});
  for (const auto& c : cases) {
    Peer peer(c.answer);
    auto answer = send(*client, {.url = peer.url()});
    if (answer) {
      ADD_FAILURE() << c.name << ": answered " << answer->status;
      continue;
    }
    EXPECT_EQ(answer.error().head_received, c.head_received) << c.name << ": " << answer.error().text;
  }
}

TEST(HttpClient, ConnectTimeOutIsAConnectFailure) {
  // A listener whose accept queue is full drops further connection attempts, so the handshake
  // never completes within the connect limit.
  asio::io_context context;
  tcp::acceptor full(context);
  full.open(tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  // The smallest backlog, so a few pending attempts fill the queue.
  full.listen(0);
  // Connection attempts that are started and left pending (asio's own connect would wait).
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once and the attempt stays in progress.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(full.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers.push_back(fd);
  }
  // Gives the filler attempts time to occupy the queue before the client tries.
  std::this_thread::sleep_for(50ms);
  auto client = make_client({.connect_timeout = 300ms, .timeout = 5000ms});
  auto started = std::chrono::steady_clock::now();
  auto answer = send(*client, {.url = "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::Connect) << answer.error().text;
  // 4 s is below the 5 s whole-request limit, so finishing sooner shows that the 300 ms connect
  // limit ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms) << "the connect limit did not apply";
  for (int fd : fillers) ::close(fd);
}

TEST(HttpClient, SensitiveValuesNeverReachTheLog) {
  Peer peer(Peer::reply("HTTP/1.1 302 Found\r\nLocation: /x\r\nSet-Cookie: __Host-lm_session=answer-secret; Secure\r\nContent-Length: 0\r\n\r\n"));
  std::vector<std::string> lines;
  // Trace level, so every line the client could log is captured.
  support::log::install({*support::log::Filter::parse("trace"), support::log::Colour::Off});
  support::log::capture_into(&lines);
  auto client = make_client();
  auto answer = send(*client, {.url = peer.url("/auth/complete?code=query-secret"),
                               .headers = {{"Cookie", "lm_sign_in=cookie-secret"},
                                           {"authorization", "Bearer bearer-secret"},
                                           {"X-Api-Key", "marked-secret", support::http::Sensitive::Yes},
                                           {"X-Plain", "plain-value"}}});
  // Capture is stopped and the default filter restored before any assertion can return early.
  support::log::capture_into(nullptr);
  support::log::install({support::log::Filter::fallback(), support::log::Colour::Off});
  ASSERT_TRUE(answer) << answer.error().text;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Finding "plain-value" proves that headers are logged, so the absence of the secrets below
  // means they were hidden rather than never written.
  EXPECT_NE(all.find("plain-value"), std::string::npos) << "headers are not logged at all:\n" << all;
  // The secrets cover a Cookie, an Authorization header spelled in lower case, a header marked
  // Sensitive::Yes, the answer's Set-Cookie and the URL's query.
  for (const char* secret : {"cookie-secret", "bearer-secret", "marked-secret", "answer-secret", "query-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

TEST(HttpClient, ManyRequestsAtOnceFromSeveralThreads) {
  Peer peer(Peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 50ms));
  auto client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread runs its own io_context with five requests in flight on the one shared client.
    threads.emplace_back([&] {
      asio::io_context context;
      std::vector<std::future<std::optional<support::Result<Response, Error>>>> answers;
      for (int j = 0; j < 5; ++j) answers.push_back(asio::co_spawn(context, boxed(*client, {.url = peer.url()}), asio::use_future));
      context.run();
      for (auto& a : answers) ok += a.get()->has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times five requests makes 20, all of which must succeed.
  EXPECT_EQ(ok, 20);
}

// A request still on the wire when the runtime of its task goes: the answer arrives later and the
// worker completes the transfer without touching that runtime (AddressSanitizer watches), and the
// client goes on serving others. When the waiting task held the last reference to the client,
// the runtime's teardown ends the client with it.
TEST(HttpClient, RuntimeGoneBeforeTheAnswer) {
  for (bool task_holds_the_last_reference : {false, true}) {
    SCOPED_TRACE(task_holds_the_last_reference ? "the task holds the client" : "the test holds the client");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> written;
    // The first request is answered once released; the later one, sent after that, at once.
    Peer peer([released, &written](tcp::socket& s) {
      // Only the peer's first call finds release not yet given, so only that call sets written;
      // later calls pass the wait at once.
      const bool first = released.wait_for(0s) != std::future_status::ready;
      released.wait();
      Peer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")(s);
      if (first) written.set_value();
    });
    auto client = make_client();
    std::atomic<bool> resumed{false};
    {
      support::Runtime runtime(1);
      // The coroutine takes the client by shared_ptr and so holds a reference while it waits.
      asio::co_spawn(
          runtime.executor(),
          [](std::shared_ptr<support::http::Client> c, std::string url, std::atomic<bool>& went_on) -> asio::awaitable<void> {
            Request request{.url = url};  // named: GCC 12 destroys temporaries of a co_await twice
            auto answer = co_await c->send(std::move(request));
            went_on = true;
          }(client, peer.url(), resumed),
          asio::detached);
      // Polls for up to 10 s (1000 × 10 ms) until the request has reached the peer.
      for (int i = 0; i < 1000 && peer.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(peer.requests().size(), 1u);
      // Dropping the test's pointer leaves the waiting coroutine's copy as the last one.
      if (task_holds_the_last_reference) client.reset();
    }
    // The answer is let go only after the runtime was destroyed at the end of the block above.
    release.set_value();
    // Waits until the peer has written the first answer.
    written.get_future().wait();
    // The coroutine must not have resumed, because its runtime was gone before the answer came.
    EXPECT_FALSE(resumed);
    // In the pass where the test dropped its pointer, the runtime's teardown ended the client, so
    // no later request is sent.
    if (client) {
      // A later request is answered, and the worker has passed the first answer by then.
      asio::io_context context;
      auto later = asio::co_spawn(context, boxed(*client, {.url = peer.url()}), asio::use_future);
      context.run();
      auto answer = later.get();
      ASSERT_TRUE(answer->has_value()) << answer->error().text;
      EXPECT_EQ((*answer)->status, 200u);
    }
  }
}

// The HTTPS fixture as a child process with a throw-away self-signed certificate for 127.0.0.1.
class TlsPeer {
 public:
  // Makes a key and certificate in its own folder, starts the fixture script with them and its
  // stdout on a pipe, and reads one line, the port it listens on; after any failure port_ stays 0,
  // which the test checks.
  TlsPeer() {
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key() + " -out " + cert() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end; if exec fails, the child exits with 127.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(LARKMOOR_FIXTURES) + "/tls_server.py";
      ::execlp("python3", "python3", script.c_str(), cert().c_str(), key().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.empty()) port_ = static_cast<unsigned short>(std::stoi(line));
  }
  // Stops and reaps the child; nothing to do when fork never ran or failed.
  ~TlsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }
  std::string cert() const { return (folder_ / "cert.pem").string(); }
  std::string key() const { return (folder_ / "key.pem").string(); }

 private:
  testing_support::TempFolder folder_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

TEST(HttpClient, HttpsTrustsTheSystemStoreOnly) {
  TlsPeer peer;
  ASSERT_NE(peer.port(), 0) << "the TLS fixture did not start";
  std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";

  // No ca_file: only the system's trusted roots, which do not include this self-signed
  // certificate, so the handshake must fail as Tls.
  auto system_only = make_client({.timeout = 5000ms});
  auto refused = send(*system_only, {.url = url});
  ASSERT_FALSE(refused) << "a self-signed certificate was trusted";
  EXPECT_EQ(refused.error().kind, Error::Kind::Tls) << refused.error().text;

  auto trusting = make_client({.timeout = 5000ms, .ca_file = peer.cert()});
  auto answer = send(*trusting, {.url = url});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "secure");
}

}  // namespace
