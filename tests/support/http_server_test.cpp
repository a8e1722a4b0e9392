/*
 * Tests a support::server HTTP server end to end over loopback sockets. make_router builds small
 * routes that each show one framework behaviour, and Server runs serve on a runtime of its own at
 * a port the system chose. Raw clients send hand-written bytes and parse the answers. The cases
 * cover the order of body refusals, routing and HEAD, keep-alive and pipelining, malformed,
 * oversized and badly framed input, the cap on untrusted connections, head time-outs, running out
 * of descriptors, and stopping. Each test builds its own Server, so no server state is shared
 * between tests.
 */
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "common/hostile.hpp"
#include "common/raw_http.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using support::server::Request;
using support::server::Response;
using support::server::Verb;
using testing_support::Answer;
using testing_support::Raw;

// Target of decode_ask; both members must be present and must be JSON strings.
struct Ask {
  std::string session;
  std::string folder;
};

// A small decoder of the kind routes supply: an object with two text members.
support::Result<Ask, std::string> decode_ask(const Request& r) {
  // Dereferences r.json without a check, so it relies on the body having been parsed before the
  // decoder runs; the syntax-error cases get 400, not 422, which fits that order.
  const auto& v = *r.json;
  // A top-level array such as ["ignored"] parses as JSON but is refused here, which is why
  // AnswersOfTheRoute expects 422 for it.
  if (!v.is_object()) return support::Err{std::string("expected struct Ask")};
  Ask ask;
  // Pairs each member name with the field it fills, so both members get the same checks in the
  // same order and the first failure returns; e.g. {"session":1,"folder":"f"} stops at session
  // with "invalid type for `session`".
  for (auto [name, out] : {std::pair{"session", &ask.session}, std::pair{"folder", &ask.folder}}) {
    auto it = v.find(name);
    // Only the two names are looked up, so other members are ignored:
    // {"folder":"/w","session":"s","extra":1} decodes and the answer leaves out extra.
    if (it == v.end()) return support::Err{std::string("missing field `") + name + "`"};
    if (!it->is_string()) return support::Err{std::string("invalid type for `") + name + "`"};
    *out = it->get<std::string>();
  }
  // Nothing here checks for a repeated member; the 422 expected for "session" given twice comes
  // from how the route's body is parsed, since this route keeps the default duplicate rule.
  return ask;
}

// Built anew for each Server, so routes hold no state across tests.
std::shared_ptr<support::server::Router> make_router() {
  auto router = std::make_shared<support::server::Router>();
  // Answers [] to any GET; the tests use it as the probe that a server still serves.
  router->get("/v1/folders", [](const Request&) -> asio::awaitable<Response> {
    co_return Response::json(200, support::json::Value::array());
  });
  // Writes back what the route saw as path|query|x-probe|method, with "none" for an absent query
  // so that "/echo?" (query present but empty, shown as "?") can be told apart from "/echo".
  router->get("/echo", [](const Request& r) -> asio::awaitable<Response> {
    // The lookup name is lower case while clients send X-Probe, and with two X-Probe fields the
    // test expects "x", the first one.
    std::string seen = std::string(r.path) + "|" + (r.query ? "?" + std::string(*r.query) : "none") + "|" +
                       std::string(r.header("x-probe").value_or("-")) + "|" + (r.method == Verb::head ? "HEAD" : "GET");
    // X-Route lets the HEAD test see that the GET route's headers are sent for HEAD.
    co_return Response::text(200, seen).with("X-Route", "echo");
  });
  // Copies the raw query into Location: "?y" gives "/xy", and "?%0d%0a" reaches it as the six
  // escaped characters, not as a line break.
  router->get("/split", [](const Request& r) -> asio::awaitable<Response> {
    // A header built from request input must not split the answer.
    co_return Response::empty(303).with("Location", "/x" + std::string(r.query.value_or("")));
  });
  // A header value that holds CR LF; the test expects a 500 and no Set-Cookie header, so the
  // framework refuses the answer instead of sending the value.
  router->get("/injected", [](const Request&) -> asio::awaitable<Response> {
    co_return Response::empty(200).with("X-Note", "a\r\nSet-Cookie: lm_session=x");
  });
  // Declares no JSON body, so any content type, or none, is taken; a chunked body reaches it
  // joined, e.g. 2000 chunks of "[]" count as 4000.
  router->post("/plain", [](const Request& r) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(r.body.size()));
  });
  // A value with bytes that are not valid UTF-8; the test expects a text/plain 500 instead of this
  // answer.
  router->get("/not-utf8", [](const Request&) -> asio::awaitable<Response> {
    co_return Response::json(200, support::json::Value{{"path", "\xff\xfe"}});
  });
  // The decoder hands the parsed value back unchanged, and Duplicates::LastWins makes
  // {"k":1,"k":2} arrive as {"k":2}.
  router->post_json<support::json::Value>(
      "/v1/chrome/send", [](const Request& r) -> support::Result<support::json::Value, std::string> { return *r.json; },
      [](const Request&, support::json::Value v) -> asio::awaitable<Response> { co_return Response::json(200, v); },
      support::json::Duplicates::LastWins);
  // json_ordered writes members in the order given; AnswersOfTheRoute expects origin, project,
  // name, path exactly as listed here.
  router->get("/v1/bindings", [](const Request&) -> asio::awaitable<Response> {
    co_return Response::json_ordered(200, support::json::Ordered{{"origin", "o"}, {"project", "p"}, {"name", "n"}, {"path", "/w"}});
  });
  // Uses the default duplicate rule, unlike /v1/chrome/send, and decode_ask decides the accepted
  // shape.
  router->post_json<Ask>("/v1/model-credential", decode_ask,
                         [](const Request&, Ask ask) -> asio::awaitable<Response> {
                           // Built session first, yet the test expects folder first in the body,
                           // so Response::json does not keep construction order.
                           co_return Response::json(200, {{"session", ask.session}, {"folder", ask.folder}});
                         });
  return router;
}

// The server on a runtime of its own, on 127.0.0.1 at a port the system chose.
class Server {
 public:
  // Runs on two threads of runtime_. The acceptor is bound before serve is spawned, so port() is
  // valid and connections queue as soon as the constructor returns. Default options give a 5 s
  // read time-out.
  explicit Server(support::server::Options options = {.read_timeout = 5s}) : runtime_(2) {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide.
    tcp::acceptor acceptor(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    // serve runs on strand_, the same strand stop() emits on; the cancellation slot ties stop_ to
    // the coroutine, and use_future gives done_ the error code serve ends with.
    done_ = asio::co_spawn(strand_, support::server::serve(std::move(acceptor), make_router(), options),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
  }
  // Stops a server the test left running, so serve has ended before stop_ and runtime_ are
  // destroyed.
  ~Server() {
    if (!stopped_) stop();
  }
  // Blocks the calling thread until serve has returned and gives back its error code; the tests
  // expect an empty one.
  boost::system::error_code stop() {
    // The signal is not thread-safe: it is emitted on the serving coroutine's strand.
    std::promise<void> emitted;
    asio::post(strand_, [&] {
      // Terminal cancellation is what makes serve close its acceptor and open connections in
      // StopsWhenCancelledAndClosesOpenConnections.
      stop_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    // Waiting here also keeps the local promise, captured by reference, alive until the posted
    // handler has set it.
    emitted.get_future().get();
    stopped_ = true;
    return done_.get();
  }
  unsigned short port() const { return port_; }

 private:
  // Declared first so it is built before strand_ takes its executor and destroyed after every
  // other member.
  support::Runtime runtime_;
  asio::strand<asio::any_io_executor> strand_{runtime_.executor()};
  // Must outlive serve, whose cancellation slot it owns; stop() waits for serve before the
  // destructor ends.
  asio::cancellation_signal stop_;
  unsigned short port_ = 0;
  // Holds serve's result; read once, by stop().
  std::future<boost::system::error_code> done_;
  // Keeps the destructor from stopping a second time after a test called stop().
  bool stopped_ = false;
};

// One fresh connection per request; head tells read that no body follows the head, as for a HEAD
// answer or a 100 Continue.
std::optional<Answer> ask_once(unsigned short port, std::string_view request, bool head = false) {
  Raw raw(port);
  raw.send(request);
  return raw.read(head);
}

// Content-Length is always the body's size; an empty content_type leaves the Content-Type field
// out entirely, as the /plain case uses.
std::string post(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// 2,097,152 bytes is 2 MiB; the cases treat it as the server's default body limit, accepting
// exactly this many bytes and refusing one more.
constexpr std::size_t kLimit = 2'097'152;

// A JSON body of exactly `size` bytes that is a valid Ask.
std::string ask_of_size(std::size_t size) {
  // The prefix is 25 bytes and the closing "} adds 2, so the padding is size - 27 bytes of 'f';
  // size must be at least 27. E.g. size 30 gives three 'f'.
  std::string prefix = R"({"session":"s","folder":")";
  std::string body = prefix + std::string(size - prefix.size() - 2, 'f') + "\"}";
  return body;
}

// Refusals go content type (415), then size (413), then syntax (400), then shape (422), and all
// come before the route's handler runs.
TEST(HttpServer, JsonBodyRefusalsComeInOrderBeforeTheRoute) {
  Server server;
  const std::string valid = R"({"session":"s","folder":"/w"})";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  // The first case announces 3,000,000 bytes and sends none, yet gets 415, so the content type is
  // judged before any body is read.
  const Case cases[] = {
      {"no content type, even when too large and not JSON",
       "POST /v1/model-credential HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n", 415},
      {"text content type with a valid body", post("/v1/model-credential", "text/plain", valid), 415},
      {"json-like type outside application", post("/v1/model-credential", "text/json", valid), 415},
      {"too large, announced", "POST /v1/model-credential HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n", 413},
      {"too large and not JSON", "POST /v1/model-credential HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n{{{", 413},
      {"syntax error", post("/v1/model-credential", "application/json", "{\"session\":"), 400},
      {"text after the value", post("/v1/model-credential", "application/json", valid + " x"), 400},
      {"not UTF-8", post("/v1/model-credential", "application/json", "{\"session\":\"\xff\",\"folder\":\"f\"}"), 400},
      {"empty body", post("/v1/model-credential", "application/json", ""), 400},
      {"wrong member type", post("/v1/model-credential", "application/json", R"({"session":1,"folder":"f"})"), 422},
      {"missing member", post("/v1/model-credential", "application/json", R"({"session":"s"})"), 422},
      {"member given twice", post("/v1/model-credential", "application/json", R"({"session":"s","session":"t","folder":"f"})"), 422},
      {"nested too deep", post("/v1/model-credential", "application/json", std::string(200, '[') + std::string(200, ']')), 400},
      {"valid", post("/v1/model-credential", "application/json", valid), 200},
      {"valid with parameters and white space", post("/v1/model-credential", "Application/JSON ; charset=utf-8", valid + "\n "), 200},
      {"valid with a +json type", post("/v1/model-credential", "application/vnd.larkmoor+json", valid), 200},
      {"exactly the limit", post("/v1/model-credential", "application/json", ask_of_size(kLimit)), 200},
      {"one byte over the limit, sent", post("/v1/model-credential", "application/json", ask_of_size(kLimit + 1)), 413},
  };
  // Each case uses its own connection, so a refusal that closes one cannot affect the next.
  for (const auto& c : cases) {
    auto answer = ask_once(server.port(), c.request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    // Every refusal is plain text, whatever the route would have sent.
    if (c.status != 200) {
      EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // A body that runs over the limit in chunks is refused as it arrives.
  Raw raw(server.port());
  // No length is announced, so only a running total of the chunks can set off the limit.
  raw.send("POST /v1/model-credential HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 1 MiB, so three of them reach 3 MiB and pass the 2 MiB limit during the third.
  std::string chunk(1 << 20, ' ');
  char size_line[32];
  // Chunk sizes are hexadecimal: 1 << 20 is written "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 3; ++i) raw.send(size_line + chunk + "\r\n");
  auto chunked = raw.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413u);
}

TEST(HttpServer, AnswersOfTheRoute) {
  Server server;
  // Valid JSON, so it passes the parse and reaches the decoder, which gives the 422.
  auto ok = ask_once(server.port(), post("/v1/model-credential", "application/json", R"(["ignored"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 422u) << "the route's decoder decides the shape";

  auto answer = ask_once(server.port(), post("/v1/model-credential", "application/json", R"({"folder":"/w","session":"s","extra":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->header("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, R"({"folder":"/w","session":"s"})");

  // Sent as {"k":1,"k":2}; LastWins keeps only the second value.
  auto free = ask_once(server.port(), post("/v1/chrome/send", "application/json", R"({"k":1,"k":2})"));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->status, 200u);
  EXPECT_EQ(free->body, R"({"k":2})") << "a free value keeps the last of a repeated key";

  auto ordered = ask_once(server.port(), "GET /v1/bindings HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->body, R"({"origin":"o","project":"p","name":"n","path":"/w"})");

  // The empty content type means no Content-Type field is sent at all.
  auto plain = ask_once(server.port(), post("/plain", "", "abc"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200u);
  EXPECT_EQ(plain->body, "3") << "a route without a JSON body takes any body";

  auto redirect = ask_once(server.port(), "GET /split?y HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303u);
  EXPECT_EQ(redirect->header("Location"), "/xy");
  // The escaped CR LF stays escaped in Location, so the answer is still a normal 303.
  auto split = ask_once(server.port(), "GET /split?%0d%0a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, 303u) << "percent escapes are not decoded by the framework";
  // The tests use "(none)" for a header the answer does not have.
  auto injected = ask_once(server.port(), "GET /injected HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->status, 500u);
  EXPECT_EQ(injected->header("Set-Cookie"), "(none)");

  // The route's JSON cannot be written, so the framework replaces it with a text/plain 500.
  auto broken = ask_once(server.port(), "GET /not-utf8 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500u);
  EXPECT_EQ(broken->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpServer, PathQueryAndHeadersReachTheRoute) {
  Server server;
  struct Case {
    const char* target;
    const char* seen;
  };
  // "/echo?" shows an empty query is kept as present, and "a%20b" shows escapes reach the route
  // undecoded.
  const Case cases[] = {
      {"/echo", "/echo|none|x|GET"},
      {"/echo?", "/echo|?|x|GET"},
      {"/echo?code=a%20b&state=1", "/echo|?code=a%20b&state=1|x|GET"},
  };
  for (const auto& c : cases) {
    // X-Probe is sent twice; each expected body shows "x", the first value.
    auto answer = ask_once(server.port(), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: h\r\nX-Probe: x\r\nX-Probe: second\r\n\r\n");
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->body, c.seen) << c.target;
  }
}

// An unknown path is 404 without Allow, a trailing slash or "/" included; a known path with the
// wrong method is 405 with Allow naming its methods, and a GET route also answers HEAD.
TEST(HttpServer, UnknownPathWrongMethodAndHead) {
  Server server;
  struct Case {
    const char* request;
    unsigned status;
    const char* allow;
  };
  // The POST with a JSON body to /v1/folders still gets 405, so the method is checked before any
  // body rule.
  const Case cases[] = {
      {"GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n", 404, "(none)"},
      {"GET /v1/folders/ HTTP/1.1\r\nHost: h\r\n\r\n", 404, "(none)"},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 404, "(none)"},
      {"POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 404, "(none)"},
      {"PUT /v1/folders HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405, "GET, HEAD"},
      {"POST /v1/folders HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 405, "GET, HEAD"},
      {"GET /v1/model-credential HTTP/1.1\r\nHost: h\r\n\r\n", 405, "POST"},
      {"HEAD /v1/model-credential HTTP/1.1\r\nHost: h\r\n\r\n", 405, "POST"},
  };
  for (const auto& c : cases) {
    // HEAD answers carry no body, so read must not wait for Content-Length bytes.
    bool head = std::string_view(c.request).starts_with("HEAD");
    auto answer = ask_once(server.port(), c.request, head);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status, c.status) << c.request;
    EXPECT_EQ(answer->header("Allow"), c.allow) << c.request;
    EXPECT_EQ(answer->body, "") << c.request;
  }

  // HEAD runs the GET route and sends its headers, the same Content-Length, and no body: the
  // next answer on the connection starts right after the head.
  Raw raw(server.port());
  // Pipelined on one connection: if the server wrote a body after the HEAD answer, the second read
  // would start inside it.
  raw.send("HEAD /echo HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = raw.read(true);
  auto get = raw.read();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("X-Route"), "echo");
  // "/echo|none|-|HEAD" is 17 bytes; the route sees HEAD as the method, and Content-Length gives
  // the length of the body it built though none is sent.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("/echo|none|-|HEAD").size()));
  EXPECT_EQ(get->body, "/echo|none|-|GET");
}

// Ordinary keep-alive answers carry no Connection header; a request asking to close gets
// "Connection: close" and the server then closes.
TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  Server server;
  Raw raw(server.port());
  for (int i = 0; i < 3; ++i) {
    raw.send("GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n");
    auto answer = raw.read();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "[]");
    EXPECT_EQ(answer->header("Connection"), "(none)");
  }
  // Two at once (pipelined), then one that asks to close.
  raw.send("GET /echo?1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?2 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = raw.read();
  auto second = raw.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/echo|?1|-|GET");
  EXPECT_EQ(second->body, "/echo|?2|-|GET");
  raw.send("GET /v1/folders HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto last = raw.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(raw.closed_by_server());
}

// The server must send 100 Continue before the body is sent, otherwise read would wait until the
// client gave up.
TEST(HttpServer, AnswersExpectContinueBeforeReadingTheBody) {
  Server server;
  Raw raw(server.port());
  const std::string body = R"({"session":"s","folder":"/w"})";
  raw.send("POST /v1/model-credential HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // An interim 100 answer has no body, so it is read as a head only.
  auto go_on = raw.read(true);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100u);
  raw.send(body);
  auto answer = raw.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

TEST(HttpServer, MalformedRequestsCloseTheirConnectionOnly) {
  // The 300 ms read time-out ends the slow and never-finished cases quickly.
  Server server({.read_timeout = 300ms});
  struct Case {
    const char* name;
    std::string bytes;
    bool close_early;  // the client hangs up after sending
  };
  const Case cases[] = {
      {"garbage start line", "GARBAGE\r\n\r\n", false},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", false},
      {"header without colon", "GET /v1/folders HTTP/1.1\r\nHost h\r\n\r\n", false},
      {"bad content length", "POST /plain HTTP/1.1\r\nContent-Length: -5\r\n\r\n", false},
      {"two content lengths", "POST /plain HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
      {"bad chunk size", "POST /plain HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"slow header (never finished)", "GET /v1/folders HTTP/1.1\r\nHost: h\r\n", false},
      {"slow body (never finished)", "POST /plain HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
      {"abrupt close in the header", "GET /v1/fol", true},
      {"abrupt close in the body", "POST /plain HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
  };
  // After each case a new connection must still get a 200, showing a broken request ends only its
  // own connection.
  for (const auto& c : cases) {
    {
      Raw raw(server.port());
      raw.send(c.bytes);
      if (c.close_early) {
        raw.close();
      } else {
        // 3 s is well above the 300 ms time-out, so only a server that does not time out fails
        // this.
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(raw.closed_by_server()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
      }
    }
    auto after = ask_once(server.port(), "GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(after) << "the server stopped after: " << c.name;
    EXPECT_EQ(after->status, 200u) << c.name;
  }
}

// Each case grows one part of a request without end; the server must stop taking bytes, answer
// with a refusal and close, without the process growing much.
TEST(HttpServer, WhatARequestBringsIsBoundedAndRefusedBeforeItEnds) {
  Server server;
  const std::string chunked =
      "POST /v1/chrome/send HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x10000 is 65,536 blank bytes per chunk, so the JSON body never ends in a value.
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string endless;  // sent again and again after the start
    unsigned status;
  };
  // Head parts are refused with 431 and body parts, chunk framing and trailers included, with 413.
  const Case cases[] = {
      {"request line", "GET /", std::string(4096, 'a'), 431},
      {"one header", "GET /v1/folders HTTP/1.1\r\nHost: h\r\nX-Big: ", std::string(4096, 'a'), 431},
      {"many headers", "GET /v1/folders HTTP/1.1\r\nHost: h\r\n", "X-A: b\r\n", 431},
      {"chunk extension", chunked + "2;a=", std::string(4096, 'a'), 413},
      {"chunk-size line", chunked, std::string(4096, '0'), 413},
      {"trailer", chunked + "0\r\nX-T: ", std::string(4096, 'a'), 413},
      {"many trailers", chunked + "0\r\n", "X-T: a\r\n", 413},
      {"chunked body", chunked, chunk, 413},
      {"body by length", "POST /plain HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000000\r\n\r\n", std::string(65536, 'a'), 413},
  };
  // 256 MiB, a cap on what the client sends so a server that never refuses still lets the test
  // end.
  const std::size_t most = 256u << 20;
  for (const auto& c : cases) {
    Raw raw(server.port());
    // Resident memory is that of the whole process, server included, measured around the sending.
    const auto before = static_cast<long long>(testing_support::resident_bytes());
    raw.send(c.start);
    const std::size_t sent = testing_support::send_until_refused(raw.fd(), c.endless, most);
    const auto grown = static_cast<long long>(testing_support::resident_bytes()) - before;
    // Reaching most would mean the server went on taking bytes to the end.
    EXPECT_LT(sent, most) << c.name;
    EXPECT_LT(grown, 32ll << 20) << c.name;
    auto answer = raw.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
  }
  // A chunked body within the limits, in many small chunks with extensions and trailers, is read.
  std::string body;
  // 2000 chunks of the two bytes "[]", each with an extension, total 4000 bytes, then a trailer;
  // /plain answers the count.
  for (int i = 0; i < 2000; ++i) body += "2;n=" + std::to_string(i) + "\r\n[]\r\n";
  body += "0\r\nX-Sum: 1\r\n\r\n";
  auto whole = ask_once(server.port(), "POST /plain HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(whole->body, "4000");
}

// Any Transfer-Encoding other than a single chunked is refused with 400 and a closed connection,
// since the body's length can then not be known.
TEST(HttpServer, OnlyChunkedAloneIsATransferEncodingItReads) {
  Server server;
  // What follows the head is a second request, unless the head's framing is what it says.
  const std::string smuggled = "GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n";
  // What follows is sent after each head; if the server went on reading the connection, smuggled
  // would be answered as a second request.
  const std::string chunked_smuggled = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string after;
  };
  const Case cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", smuggled},
      {"gzip", "Transfer-Encoding: gzip\r\n", smuggled},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", chunked_smuggled},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_smuggled},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_smuggled},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_smuggled},
      {"chunked and identity in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunked_smuggled},
      {"no coding", "Transfer-Encoding: \r\n", smuggled},
      {"with a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked_smuggled},
      {"after a length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunked_smuggled},
  };
  // closed_by_server fails if the bytes after the head were answered as a request.
  for (const auto& c : cases) {
    Raw raw(server.port());
    raw.send("POST /plain HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.after);
    auto answer = raw.read();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400u) << c.name;
    EXPECT_EQ(answer->header("Connection"), "close") << c.name;
    EXPECT_TRUE(raw.closed_by_server()) << c.name << ": the rest was read as another request";
  }
  // Chunked alone, in any letter case and with blanks, is read, and the connection goes on.
  for (const char* coding : {"chunked", "Chunked", " chunked ", "CHUNKED,"}) {
    Raw raw(server.port());
    // A 3-byte chunked body followed by a whole GET on the same connection.
    raw.send(std::string("POST /plain HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ") + coding + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled);
    auto answer = raw.read();
    // The second answer shows the connection went on past the correctly framed body.
    auto next = raw.read();
    ASSERT_TRUE(answer && next) << coding;
    EXPECT_EQ(answer->status, 200u) << coding;
    EXPECT_EQ(answer->body, "3") << coding;
    EXPECT_EQ(next->status, 200u) << coding;
  }
}

// A connection is trusted once it has sent a complete request with this header.
bool has_token(const Request& r) { return r.header("x-token") == "t"; }
// Makes a connection trusted under has_token.
const std::string with_token = "GET /v1/folders HTTP/1.1\r\nHost: h\r\nX-Token: t\r\n\r\n";
// Answered, but leaves a connection untrusted under has_token.
const std::string without_token = "GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(HttpServer, UntrustedConnectionsAreCappedOldestFirst) {
  // At most three untrusted connections; a connection becomes trusted when a complete request
  // passes has_token.
  Server server({.read_timeout = 30s, .head_timeout = 30s, .untrusted_limit = 3, .trusts = has_token});
  // Answered, and so accepted: connections are counted in the order they are accepted.
  const auto answered = [](Raw& raw, const std::string& request) {
    raw.send(request);
    auto answer = raw.read();
    return answer && answer->status == 200;
  };
  Raw trusted(server.port());
  ASSERT_TRUE(answered(trusted, with_token));
  // Part of a head and no more: a client that stalled.
  Raw idle(server.port());
  // One byte of a head: untrusted, and the oldest of the three untrusted connections.
  idle.send("G");
  Raw refused(server.port());
  ASSERT_TRUE(answered(refused, without_token));
  Raw half(server.port());
  half.send("GET /v1/fol");
  // The limit is reached without the trusted one: nobody has gone yet.
  ASSERT_TRUE(answered(refused, without_token));
  Raw newcomer(server.port());
  // A fourth untrusted connection is over the limit.
  ASSERT_TRUE(answered(newcomer, without_token));
  EXPECT_TRUE(idle.closed_by_server()) << "the oldest untrusted connection stays";
  EXPECT_TRUE(answered(refused, without_token));
  // The rest of half's head completes the request it started earlier.
  EXPECT_TRUE(answered(half, "ders HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Many more newcomers push out the untrusted ones, never the trusted one.
  std::vector<std::unique_ptr<Raw>> more;
  for (int i = 0; i < 10; ++i) {
    more.push_back(std::make_unique<Raw>(server.port()));
    ASSERT_TRUE(answered(*more.back(), without_token)) << i;
  }
  // The ten newcomers have pushed out the older untrusted connections.
  EXPECT_TRUE(refused.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  // Trust stays with the connection: a later request without the token is still answered.
  EXPECT_TRUE(answered(trusted, without_token)) << "a trusted connection was pushed out";
  // A token sent later makes a connection trusted too.
  ASSERT_TRUE(answered(*more.back(), with_token));
  for (int i = 0; i < 5; ++i) {
    Raw next(server.port());
    ASSERT_TRUE(answered(next, without_token)) << i;
  }
  EXPECT_TRUE(answered(*more.back(), without_token));

  // Without a rule of its own, a server trusts every connection that sent a complete request.
  Server plain({.read_timeout = 30s, .head_timeout = 30s, .untrusted_limit = 1});
  Raw asked(plain.port());
  ASSERT_TRUE(answered(asked, without_token));
  Raw quiet(plain.port());
  quiet.send("G");
  Raw after(plain.port());
  // after is the second untrusted connection, so the older untrusted quiet one goes, while asked,
  // already trusted, stays.
  ASSERT_TRUE(answered(after, without_token));
  EXPECT_TRUE(quiet.closed_by_server());
  EXPECT_TRUE(answered(asked, without_token));
}

TEST(HttpServer, AClientWhoseRequestIsStillOnItsWayIsNotPushedOut) {
  // A client connects and its request follows a moment later (its thread was not scheduled, say);
  // meanwhile many connections come that send nothing, or part of a head and no more.
  Server server({.read_timeout = 30s, .head_timeout = 30s, .untrusted_limit = 3, .trusts = has_token});
  // Makes sure serve is accepting before the timing-sensitive part starts.
  ASSERT_TRUE(ask_once(server.port(), without_token)) << "the server does not serve yet";
  Raw client(server.port());
  std::vector<std::unique_ptr<Raw>> silent, stalled;
  // Connections that send nothing at all.
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Raw>(server.port()));
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<Raw>(server.port()));
    stalled.back()->send("GET /v1/fol");
  }
  // The limit keeps the last three of them: all ten were taken.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(stalled[i]->closed_by_server()) << i;
  client.send(without_token);
  auto answer = client.read();
  // client sent nothing until now, yet its request is answered.
  ASSERT_TRUE(answer) << "the client was pushed out before its request came";
  EXPECT_EQ(answer->status, 200u);
}

TEST(HttpServer, UntrustedConnectionsHaveAShortTimeForEachHead) {
  // An untrusted connection gets 200 ms for each head, far less than the 60 s read time-out.
  Server server({.read_timeout = 60s, .head_timeout = 200ms, .trusts = has_token});
  const auto closed_soon = [](Raw& raw) {
    const auto started = std::chrono::steady_clock::now();
    // A byte of a head every 50 ms, as long as the server takes them.
    const std::string head = "GET /v1/folders HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(1000, 'a');
    for (char c : head) {
      // The loop stops once the server has closed and send fails; MSG_NOSIGNAL keeps that from
      // raising SIGPIPE.
      if (::send(raw.fd(), &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
      if (std::chrono::steady_clock::now() - started > 20s) return false;
    }
    return raw.closed_by_server() && std::chrono::steady_clock::now() - started < 20s;
  };
  Raw trickling(server.port());
  EXPECT_TRUE(closed_soon(trickling)) << "a head sent a byte at a time held its connection";
  // An answered request without the token leaves the connection untrusted.
  Raw refused(server.port());
  refused.send(without_token);
  ASSERT_TRUE(refused.read());
  EXPECT_TRUE(closed_soon(refused));
  // A trusted connection waits for its next request as long as the read time-out allows.
  Raw trusted(server.port());
  trusted.send(with_token);
  ASSERT_TRUE(trusted.read());
  // Sleeps well past the 200 ms head time-out, which a trusted connection is not held to.
  std::this_thread::sleep_for(1s);
  trusted.send(without_token);
  auto later = trusted.read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200u);
}

TEST(HttpServer, OutOfDescriptorsItWaitsQuietlyAndServesOnceThereAreSome) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers probe memory through pipes of their own, which a process out of descriptors cannot open";
#endif
  std::vector<std::string> lines;
  // Trace level, so any line the server logs reaches the capture.
  support::log::install({*support::log::Filter::parse("trace"), support::log::Colour::Off});
  support::log::capture_into(&lines);
  Server server;
  // Sockets made while there are descriptors; connecting them later needs none.
  std::vector<int> clients;
  // Made before the limit is lowered; connecting them later takes no new descriptor.
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // Set above the descriptors in use, so setrlimit can lower the limit, and dup then uses up the
  // rest.
  lowered.rlim_cur = testing_support::open_descriptors() + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Duplicates standard input until it fails; EMFILE confirms the limit, not another error,
  // stopped it.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes these connections, but the server cannot accept them while no descriptor
  // is free.
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, without_token.data(), without_token.size(), MSG_NOSIGNAL), static_cast<ssize_t>(without_token.size()));
  }
  // Usage is for the whole process, so it includes time the server's threads spend trying to
  // accept.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  // Less than half a second of CPU in this second of waiting shows the server does not retry
  // accepting in a busy loop.
  std::this_thread::sleep_for(1s);
  ::getrusage(RUSAGE_SELF, &after);
  // User plus system time in seconds, with microseconds folded in.
  const auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_LT(seconds(after) - seconds(before), 0.5) << "the server spun on accepting";

  // Descriptors are freed first; the server should then accept and answer each waiting client.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (int fd : clients) {
    // 20 s receive time-out, so a missing answer fails the test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char answer[12] = {};
    // MSG_WAITALL waits for all 12 bytes of "HTTP/1.1 200".
    EXPECT_EQ(::recv(fd, answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(std::string(answer, sizeof answer), "HTTP/1.1 200");
    ::close(fd);
  }
  // Detaches the capture and resets logging before lines is read.
  support::log::capture_into(nullptr);
  support::log::install({support::log::Filter::fallback(), support::log::Colour::Off});
  const auto said = std::count_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("a connection could not be accepted") != std::string::npos; });
  // The failure to accept is logged once for the whole shortage, not for each attempt.
  EXPECT_EQ(said, 1) << "once for as long as descriptors are short";
}

TEST(HttpServer, IdleKeepAliveConnectionIsClosedAfterTheReadTimeOut) {
  // With a 300 ms read time-out, a keep-alive connection that sends nothing more is closed.
  Server server({.read_timeout = 300ms});
  Raw raw(server.port());
  raw.send("GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(raw.read());
  EXPECT_TRUE(raw.closed_by_server());
}

TEST(HttpServer, StopsWhenCancelledAndClosesOpenConnections) {
  auto server = std::make_unique<Server>(support::server::Options{.read_timeout = 30s});
  auto port = server->port();
  Raw idle(port);
  idle.send("GET /v1/folders HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.read());
  // stop() cancels serve and waits for it to end; an empty error code means it ended cleanly.
  auto ended = server->stop();
  EXPECT_FALSE(ended) << ended.message();
  EXPECT_TRUE(idle.closed_by_server()) << "the open keep-alive connection outlived the server";
  asio::io_context context;
  tcp::socket late(context);
  boost::system::error_code ec;
  // Once stopped, the acceptor is closed, so a new connection to the same port fails.
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the acceptor still takes connections";

  // A stop that comes while connections are being accepted ends the server as quietly.
  for (int round = 0; round < 50; ++round) {
    Server busy({.read_timeout = 30s});
    std::atomic<bool> done = false;
    std::thread knocking([&, port = busy.port()] {
      while (!done) {
        try {
          // Raw's constructor throws once connections are refused, which ends nothing: the loop
          // runs until done.
          Raw knock(port);
        } catch (const std::exception&) {
          // refused once the server has stopped
        }
      }
    });
    // Waits 0 to 4 ms so the stop comes at a different moment each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    boost::system::error_code stopped;
    // A stop during accepting must neither throw nor end serve with an error.
    EXPECT_NO_THROW(stopped = busy.stop()) << round;
    EXPECT_FALSE(stopped) << round << ": " << stopped.message();
    done = true;
    knocking.join();
  }
}

}  // namespace
