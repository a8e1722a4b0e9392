/*
 * Tests the sidecar's local HTTP API over loopback. Each test builds a Local over a cell fixture
 * and a fake sign-in, and starts a listener. Requests are written as raw HTTP/1.1 or sent through
 * the app's own client. The tests cover admission by exact Host and bearer token, the framework's
 * refusals that come before admission, and the cap on connections that never sent the token. They
 * also cover Chrome send and the events long poll, folder listing for the connected organization,
 * and the model-credential route's check order, caching and failure mapping.
 */
#include "lm_local/api.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "common/cell_fixture.hpp"
#include "common/raw_http.hpp"
#include "common/run.hpp"
#include "lm-local/chrome_fixture.hpp"
#include "common/temp_folder.hpp"
#include "lm_local/local.hpp"

namespace {

namespace fs = std::filesystem;
using chrome_test::Captured;
using chrome_test::Peer;
using chrome_test::eventually;
using lm_local::Local;
using support::json::Value;
using testing_support::CellFixture;
using testing_support::Raw;
using namespace std::chrono_literals;

const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string session = "session-" + uuid;
constexpr const char* extension_id = "abcdefghijklmnopabcdefghijklmnop";

// Stands in for the organization sign-in; the mutex lets a test change the token while the
// runtime's threads read it during a request.
class FakeSignIn final : public lm_local::SignIn {
 public:
  // Copies the token under the lock before completing, so a concurrent set cannot be seen half
  // written.
  boost::asio::awaitable<std::optional<std::string>> token() override {
    std::lock_guard lock(mutex_);
    co_return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

struct Reply {
  // Stays 0 when the connection fails or no blank line ends the head, so a status assertion
  // catches both.
  unsigned status = 0;
  std::string head;
  std::string body;
  Value json() const { return Value::parse(body); }
  // A plain substring search over the raw head, so a header must match in case and spacing exactly
  // as written.
  bool has_header(std::string_view line) const { return head.find(std::string(line)) != std::string::npos; }
};

// One request written byte for byte on its own connection, read until the server closes it.
Reply send_raw(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 30 second receive timeout bounds the read loop below if the server never closes the
  // connection.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Reply reply;
  // On a failed connect the reply is returned empty with status 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  // Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a peer that closed
  // early an error return rather than SIGPIPE.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string all;
  char buffer[65536];
  // Reads until the server closes the connection or the timeout ends recv; every request from call
  // asks for Connection: close.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // Splits at the first blank line. The head keeps the CRLF of its last header (split + 2), so
  // has_header can find that line. The body starts after the 4-byte separator.
  const auto split = all.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = all.substr(0, split + 2);
  reply.body = all.substr(split + 4);
  // Leaves status at 0 if the head does not start with "HTTP/1.1" and a number.
  std::sscanf(reply.head.c_str(), "HTTP/1.1 %u", &reply.status);
  return reply;
}

class LocalApi : public ::testing::Test {
 protected:
  // The order matters: the cell knows the session token "tok" and the sign-in returns it before
  // Local is created. The listener starts last, with a 300 ms events wait, so quiet long polls end
  // quickly.
  void SetUp() override {
    auto made = support::http::Client::create({});
    ASSERT_TRUE(made);
    client = *made;
    cell.add_session("tok");
    sign_in->set("tok");
    // Folder bindings are stored in folders.json inside the per-test temporary folder.
    auto built = Local::create(client, sign_in, folder / "folders.json");
    ASSERT_TRUE(built);
    local = *built;
    port = listen(300ms);
  }

  // Another listener of the same services, with its own wait for events.
  std::uint16_t listen(std::chrono::milliseconds events_wait) { return listen({.events_wait = events_wait}); }
  std::uint16_t listen(lm_local::api::Options options) {
    auto url = Local::listen(local, runtime.executor(), options);
    EXPECT_TRUE(url);
    if (!url) return 0;
    unsigned got = 0;
    EXPECT_EQ(std::sscanf(url->c_str(), "http://127.0.0.1:%u/", &got), 1) << *url;
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(got) + "/");
    return static_cast<std::uint16_t>(got);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // A request with the right Host and token unless told otherwise.
  Reply call(std::string method, const std::string& path, std::optional<std::string> body = std::nullopt,
             std::vector<std::string> headers = {}, bool admitted = true, std::uint16_t to = 0) {
    // A port of 0 means the fixture's main listener.
    if (!to) to = port;
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    // With admitted false, Host and Authorization are left out, so a test can supply its own,
    // wrong or duplicated ones, or none.
    if (admitted) {
      request += "Host: 127.0.0.1:" + std::to_string(to) + "\r\n";
      request += "Authorization: Bearer " + local->token() + "\r\n";
    }
    for (const auto& h : headers) request += h + "\r\n";
    // Content-Length is sent only with a body. Connection: close makes the server end the
    // connection, which is what lets send_raw's read loop finish.
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body.value_or("");
    return send_raw(to, request);
  }
  Reply post_json(const std::string& path, const std::string& body, bool admitted = true) {
    return call("POST", path, body, {"Content-Type: application/json"}, admitted);
  }
  Reply ask(const std::string& name, const std::string& folder_text) {
    return post_json("/v1/model-credential", Value{{"session", name}, {"folder", folder_text}}.dump());
  }

  // Through the app's own HTTP client, as the harness would call.
  support::http::Response fetch(support::http::Method method, const std::string& path, std::string body = {}) {
    support::http::Request request;
    request.method = method;
    request.url = "http://" + host() + path;
    request.headers.push_back({"Authorization", "Bearer " + local->token(), support::http::Sensitive::Yes});
    // Only POST gets a JSON content type; the route tests below show a POST without it is refused
    // with 415.
    if (method == support::http::Method::Post) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    auto answer = testing_support::run(client->send(std::move(request)));
    EXPECT_TRUE(answer) << answer.error().text;
    // A failed send yields an empty Response after the failed expectation, so later checks fail
    // instead of dereferencing an error.
    return answer ? *answer : support::http::Response{};
  }

  std::size_t credential_requests() {
    std::size_t n = 0;
    // Counts the recorded cell requests made to the credential path; each comparison adds 0 or 1.
    for (auto& r : cell.requests()) n += r["path"] == "/api/desktop/model-credential";
    return n;
  }

  // Binds folder/work to project p1 of the cell's origin but does not connect, so each test
  // decides when an organization is current.
  fs::path bound_folder() {
    const auto path = folder / "work";
    fs::create_directories(path);
    auto bound = local->folders().bind(cell.origin(), "p1", "Atlas", path);
    EXPECT_TRUE(bound);
    return path;
  }

  // Declared first, so it is constructed before the other members and destroyed after them, and it
  // sees their logging throughout.
  Captured logs;
  testing_support::TempFolder folder;
  CellFixture cell;
  std::shared_ptr<support::http::Client> client;
  std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
  // Declared before local, so local is destroyed before the runtime whose executor its listeners
  // use.
  chrome_test::Runtime runtime;
  std::shared_ptr<Local> local;
  std::uint16_t port = 0;
};

TEST_F(LocalApi, SidecarTokenIsFortyThreeUrlSafeCharactersAndNewPerProcessObject) {
  // 43 characters from the URL-safe alphabet, checked by find_first_not_of; a second Local below
  // gets a different token, and a fresh Local has no origin until connect.
  EXPECT_EQ(local->token().size(), 43u);
  EXPECT_EQ(local->token().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto other = Local::create(client, sign_in, folder / "folders.json");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), local->token());
  EXPECT_FALSE(local->origin());
  EXPECT_EQ(lm_local::api::Options{}.events_wait, 25s);  // the long poll's limit unless told
}

TEST_F(LocalApi, AdmissionNeedsTheExactHostAndBearerToken) {
  const std::string token = local->token();
  std::string changed = token;
  // Changes one middle character to another letter, so the token keeps its length and alphabet but
  // no longer matches.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  const std::string right_host = "Host: " + host();
  const std::string right_auth = "Authorization: Bearer " + token;
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    unsigned status;
  } cases[] = {
      {"right", {right_host, right_auth}, 200},
      {"localhost", {"Host: localhost:" + std::to_string(port), right_auth}, 401},
      {"no port", {"Host: 127.0.0.1", right_auth}, 401},
      {"another port", {"Host: 127.0.0.1:" + std::to_string(port + 1), right_auth}, 401},
      {"no host", {right_auth}, 401},
      {"lower-case bearer", {right_host, "Authorization: bearer " + token}, 401},
      {"two spaces", {right_host, "Authorization: Bearer  " + token}, 401},
      {"42 characters", {right_host, "Authorization: Bearer " + token.substr(0, 42)}, 401},
      {"44 characters", {right_host, "Authorization: Bearer " + token + "x"}, 401},
      {"one changed", {right_host, "Authorization: Bearer " + changed}, 401},
      {"no token", {right_host}, 401},
      {"empty token", {right_host, "Authorization: Bearer "}, 401},
      {"right host second", {"Host: localhost", right_host, right_auth}, 401},
      {"right token second", {right_host, "Authorization: Bearer x", right_auth}, 401},
      {"basic", {right_host, "Authorization: Basic " + token}, 401},
  };
  // admitted is false, so each case's headers are the only Host and Authorization lines in the
  // request. The duplicate cases show that a second copy is refused even when one copy is right.
  for (const auto& c : cases) {
    auto reply = call("GET", "/v1/folders", std::nullopt, c.headers, false);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"not the sidecar"})") << c.name;
      EXPECT_TRUE(reply.has_header("Content-Type: application/json")) << c.name;
    }
  }
  // Nothing about refused callers reaches the log.
  EXPECT_TRUE(logs.containing("lm_local::api").empty());
}

TEST_F(LocalApi, OnlyConnectionsThatSentTheTokenAreKeptWithoutLimit) {
  // A listener capped at 3 connections that have not sent the right token. The 60 s head timeout
  // keeps idle connections open for the whole test, so only the cap can close them.
  const auto capped = listen({.events_wait = 3s, .head_timeout = 60s, .untrusted_limit = 3});
  const std::string right_host = "Host: 127.0.0.1:" + std::to_string(capped) + "\r\n";
  const std::string right_auth = "Authorization: Bearer " + local->token() + "\r\n";
  const auto get = [](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  const auto answered = [](Raw& raw, const std::string& request) {
    raw.send(request);
    auto answer = raw.read();
    return answer ? answer->status : 0u;
  };
  // The harness: a long poll waiting, and a keep-alive connection between requests.
  Raw poll(capped);
  poll.send(get("/v1/chrome/events", right_host + right_auth));
  // Waiting until the poll is a registered receiver ensures it is parked before the other
  // connections arrive.
  ASSERT_TRUE(eventually([&] { return local->chrome()->receivers() == 1; }));
  Raw harness(capped);
  ASSERT_EQ(answered(harness, get("/v1/folders", right_host + right_auth)), 200u);
  // Other programs: answered requests with a wrong token or Host, and idle connections.
  std::vector<std::unique_ptr<Raw>> others;
  // Three untrusted connections that are answered 401: a wrong token, a wrong Host, and no token.
  for (const auto& headers : {right_host + "Authorization: Bearer x\r\n", "Host: localhost\r\n" + right_auth, right_host}) {
    others.push_back(std::make_unique<Raw>(capped));
    ASSERT_EQ(answered(*others.back(), get("/v1/folders", headers)), 401u) << headers;
  }
  // Twenty more idle connections go well past the cap of 3.
  for (int i = 0; i < 20; ++i) others.push_back(std::make_unique<Raw>(capped));
  // A last one that is answered: the ones before it have all been counted.
  Raw last(capped);
  // A request with no headers still gets 404, because routing refusals come before admission.
  ASSERT_EQ(answered(last, get("/v1/nope", "")), 404u);
  // The three answered untrusted connections are the oldest, and the server has closed them.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(others[i]->closed_by_server()) << i;

  // The long poll was not counted against the cap; it ends with 200 once its 3 s events wait runs
  // out.
  auto polled = poll.read();
  ASSERT_TRUE(polled) << "the harness's long poll was pushed out";
  EXPECT_EQ(polled->status, 200u);
  // The harness's keep-alive connection also survived the cap and still serves a second request.
  EXPECT_EQ(answered(harness, get("/v1/folders", right_host + right_auth)), 200u);
}

TEST_F(LocalApi, FrameworkRefusalsComeBeforeAdmission) {
  const std::string padding_key = R"({"session":"s","folder":"f","pad":")";
  // Pads a model-credential body to exactly size bytes. The 2 subtracted bytes are the closing
  // quote and brace; 2'097'152 is 2 MiB.
  auto of_size = [&](std::size_t size) { return padding_key + std::string(size - padding_key.size() - 2, 'x') + "\"}"; };
  ASSERT_EQ(of_size(2'097'152).size(), 2'097'152u);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    unsigned status;
  } cases[] = {
      {"unknown path", "GET", "/v1/nope", std::nullopt, {}, 404},
      {"wrong method", "PUT", "/v1/folders", std::string(), {}, 405},
      {"no content type", "POST", "/v1/chrome/send", std::string("[]"), {}, 415},
      {"text content type", "POST", "/v1/chrome/send", std::string("[]"), {"Content-Type: text/plain"}, 415},
      {"not JSON", "POST", "/v1/chrome/send", std::string("{"), {"Content-Type: application/json"}, 400},
      {"trailing text", "POST", "/v1/chrome/send", std::string("[] x"), {"Content-Type: application/json"}, 400},
      {"wrong shape", "POST", "/v1/model-credential", std::string(R"({"session":1,"folder":"f"})"),
       {"Content-Type: application/json"}, 422},
      {"missing member", "POST", "/v1/model-credential", std::string(R"({"session":"s"})"),
       {"Content-Type: application/json"}, 422},
      {"over the limit", "POST", "/v1/model-credential", of_size(2'097'153), {"Content-Type: application/json"}, 413},
      // Read whole, then refused by admission.
      {"at the limit", "POST", "/v1/model-credential", of_size(2'097'152), {"Content-Type: application/json"}, 401},
      {"+json type", "POST", "/v1/chrome/send", std::string("[]"), {"Content-Type: application/vnd.x+json"}, 401},
  };
  // None of these requests carry Host or token. 404, 405, 415, 400, 422 and 413 are decided first,
  // while the body at the limit and a +json content type pass those checks and reach admission,
  // which answers 401.
  for (const auto& c : cases) {
    auto reply = call(c.method, c.path, c.body, c.headers, false);
    EXPECT_EQ(reply.status, c.status) << c.name;
  }
  // With the right headers the same body [] reaches the route.
  auto judged = post_json("/v1/chrome/send", "[]");
  // Once admitted, the route itself refuses the empty array with 400.
  EXPECT_EQ(judged.status, 400u);
  EXPECT_EQ(judged.body, R"({"error":"the sidecar may not send that"})");
}

TEST_F(LocalApi, SendMapsEveryOutcome) {
  // {"data":"…","type":"call"} is 25 bytes around the text.
  const std::string too_large = Value{{"type", "call"}, {"data", std::string(1'048'577 - 25, 'd')}}.dump();
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  } unlinked[] = {
      {"[]", 400, R"({"error":"the sidecar may not send that"})"},
      {R"({"type":"hello"})", 400, R"({"error":"the sidecar may not send that"})"},
      {too_large, 413, R"({"error":"the message is too large for Chrome"})"},
      {R"({"type":"call","id":1})", 409, R"({"error":"no extension is linked"})"},
  };
  // Without a linked extension, shapes the sidecar may not send give 400 and an oversized message
  // gives 413; a valid call gives 409 only because nothing is linked.
  for (const auto& c : unlinked) {
    auto reply = post_json("/v1/chrome/send", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, c.answer);
  }

  // A linked extension gets the message; the harness gets 204 with no body.
  chrome_test::TempFolder sockets;
  const fs::path socket = sockets.path() / "chrome.sock";
  // The extension is allowed before the peer connects; the origin line with its chrome-extension
  // URL is what links it.
  local->chrome()->allow({extension_id});
  auto listening = runtime.run(lm_local::Chrome::listen(local->chrome(), socket));
  ASSERT_TRUE(listening);
  auto peer = Peer::connect(socket);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->write(lm_local::chrome::origin_line(std::string("chrome-extension://") + extension_id + "/")));
  ASSERT_TRUE(eventually([&] { return local->chrome()->linked(); }));
  // The body repeats the id key. The line the peer gets holds id 2 with keys sorted, so the
  // message is parsed, the later duplicate is kept, and it is written out again.
  auto sent = post_json("/v1/chrome/send", R"({"type":"call","id":1,"id":2})");
  EXPECT_EQ(sent.status, 204u);
  EXPECT_EQ(sent.body, "");
  std::string line;
  ASSERT_EQ(peer->line(line), Peer::Got::Line);
  EXPECT_EQ(line, R"({"id":2,"type":"call"})");
  // The size limit still holds once an extension is linked.
  EXPECT_EQ(post_json("/v1/chrome/send", too_large).status, 413u);
}

TEST_F(LocalApi, FoldersOfTheCurrentOrganizationInFileOrder) {
  auto before = fetch(support::http::Method::Get, "/v1/folders");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.body, "[]");
  EXPECT_EQ(before.header("Content-Type").value_or(""), "application/json");

  fs::create_directories(folder / "a");
  fs::create_directories(folder / "b");
  fs::create_directories(folder / "c");
  ASSERT_TRUE(local->folders().bind(cell.origin(), "p2", "Beacon", folder / "b"));
  // A binding for another origin is left out of the listing; p2 was bound before p1 and is listed
  // first.
  ASSERT_TRUE(local->folders().bind("https://other.example/", "p9", "Elsewhere", folder / "c"));
  ASSERT_TRUE(local->folders().bind(cell.origin(), "p1", "Atlas", folder / "a"));
  // Known bindings, but no organization yet.
  EXPECT_EQ(fetch(support::http::Method::Get, "/v1/folders").body, "[]");

  // Only after connect does the listing show this origin's bindings.
  local->connect(*support::Url::parse(cell.origin()));
  auto listed = fetch(support::http::Method::Get, "/v1/folders");
  EXPECT_EQ(listed.status, 200u);
  const std::string o = cell.origin();
  EXPECT_EQ(listed.body, R"([{"origin":")" + o + R"(","project":"p2","name":"Beacon","path":")" + (folder / "b").string() +
                             R"("},{"origin":")" + o + R"(","project":"p1","name":"Atlas","path":")" +
                             (folder / "a").string() + R"("}])");
}

// Names and paths are escaped as JSON requires.
TEST_F(LocalApi, FolderAnswersEscapeTheirTexts) {
  local->connect(*support::Url::parse(cell.origin()));
  const auto quoted = folder / "say \"hi\"";
  fs::create_directories(quoted);
  // The name holds a tab, a backslash and the UTF-8 bytes of é; the directory name holds double
  // quotes.
  ASSERT_TRUE(local->folders().bind(cell.origin(), "p1", "Tab\there \\ caf\xC3\xA9", quoted));
  auto listed = fetch(support::http::Method::Get, "/v1/folders");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(Value::parse(listed.body), (Value::array({Value{{"origin", cell.origin()},
                                                            {"project", "p1"},
                                                            {"name", "Tab\there \\ caf\xC3\xA9"},
                                                            {"path", quoted.string()}}})));
  EXPECT_NE(listed.body.find(R"("name":"Tab\there \\ café")"), std::string::npos) << listed.body;
}

TEST_F(LocalApi, EventsWaitTheirLimitAndAnswerTheSameShape) {
  // With no events queued, this waits out the 300 ms events wait from SetUp and answers linked
  // false with no messages.
  auto quiet = call("GET", "/v1/chrome/events");
  EXPECT_EQ(quiet.status, 200u);
  EXPECT_EQ(quiet.json(), Value::parse(R"({"linked":false,"messages":[]})"));

  local->chrome()->deliver({{"type", "hello"}});
  local->chrome()->deliver({{"type", "shared"}, {"tab", 3}});
  auto queued = fetch(support::http::Method::Get, "/v1/chrome/events");
  // Queued events come out in delivery order, and keys within each message are sorted (tab before
  // type).
  EXPECT_EQ(queued.body, R"({"linked":false,"messages":[{"type":"hello"},{"tab":3,"type":"shared"}]})");

  // HEAD takes the queued events like GET and sends no body.
  local->chrome()->deliver({{"type", "hello"}});
  auto head = call("HEAD", "/v1/chrome/events");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // The empty array shows that the HEAD request above took the queued hello.
  EXPECT_EQ(call("GET", "/v1/chrome/events").json()["messages"], Value::array());
}

TEST_F(LocalApi, LongPollWakesWhenAnEventArrives) {
  const auto slow = listen(60s);  // a broken wake-up would hold the test for a minute
  auto poll = [&] { return call("GET", "/v1/chrome/events", std::nullopt, {}, true, slow); };
  auto first = std::async(std::launch::async, poll);
  auto second = std::async(std::launch::async, poll);
  // Both requests must be parked as receivers before the event is delivered, or the test would not
  // show that a waiter wakes.
  ASSERT_TRUE(chrome_test::eventually([&] { return local->chrome()->receivers() == 2; }));  // both wait
  local->chrome()->deliver({{"type", "hello"}});
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto a = first.get().json();
  auto b = second.get().json();
  // The single event reaches exactly one of the two waiters; the other still returns, with an
  // empty list.
  EXPECT_EQ(a["messages"].size() + b["messages"].size(), 1u);
  EXPECT_EQ(a["linked"], false);
}

TEST_F(LocalApi, ModelCredentialChecksOrganizationThenFolderThenSession) {
  const auto work = bound_folder();
  // No organization: 409 even for a malformed name and an unbound folder.
  auto none = ask("session-1234", "/nowhere");
  EXPECT_EQ(none.status, 409u);
  EXPECT_EQ(none.body, R"({"error":"not connected to an organization"})");

  // From here on, folder checks return 403 even for a malformed session name, so the folder is
  // checked before the session.
  local->connect(*support::Url::parse(cell.origin()));
  fs::create_directories(folder / "other");
  struct Case {
    std::string name;
    std::string folder;
    unsigned status;
    std::string error;
  } cases[] = {
      {"session-1234", "/nowhere", 403, "/nowhere is not a folder bound to a project"},
      {session, (folder / "missing").string(), 403, (folder / "missing").string() + " is not a folder bound to a project"},
      {session, (work / ".." / "other").string(), 403,
       (work / ".." / "other").string() + " is not a folder bound to a project"},
      // The bound folder, a zero byte and more is another path, not the bound folder.
      {session, work.string() + std::string(1, '\0') + "/elsewhere", 403,
       work.string() + std::string(1, '\0') + "/elsewhere is not a folder bound to a project"},
      {session, work.string() + std::string(1, '\0'), 403,
       work.string() + std::string(1, '\0') + " is not a folder bound to a project"},
      {"session-1234", work.string(), 400, R"("session-1234" is not one of the sidecar's sessions)"},
      {"Session-" + uuid, work.string(), 400, "\"Session-" + uuid + "\" is not one of the sidecar's sessions"},
  };
  // Each case is refused before the cell is asked, as the zero request count after the loop
  // confirms.
  for (const auto& c : cases) {
    auto reply = ask(c.name, c.folder);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << c.folder;
    EXPECT_EQ(reply.json(), (Value{{"error", c.error}}));
  }
  EXPECT_EQ(credential_requests(), 0u);

  // A wrong token is refused before anything else.
  auto stranger = call("POST", "/v1/model-credential", Value{{"session", session}, {"folder", work.string()}}.dump(),
                       {"Host: " + host(), "Authorization: Bearer nope", "Content-Type: application/json"}, false);
  EXPECT_EQ(stranger.status, 401u);
  EXPECT_EQ(stranger.body, R"({"error":"not the sidecar"})");
}

TEST_F(LocalApi, ModelCredentialAnswersAndWritesTheExpiryBack) {
  const auto work = bound_folder();
  local->connect(*support::Url::parse(cell.origin()));
  // The cell answers with an expiry in half seconds and an extra member x.
  cell.override({{"method", "POST"},
                 {"path", "/api/desktop/model-credential"},
                 {"status", 200},
                 {"body", R"({"expiresAt":"2099-01-01T02:00:00.500+02:00","credential":"c-1","x":true})"}});
  auto body = Value{{"session", session}, {"folder", work.string()}}.dump();
  auto granted = fetch(support::http::Method::Post, "/v1/model-credential", body);
  EXPECT_EQ(granted.status, 200u);
  // .500 comes back as .5 with the same offset, keys are sorted, and the extra member is dropped.
  EXPECT_EQ(granted.body, R"({"credential":"c-1","expiresAt":"2099-01-01T02:00:00.5+02:00"})");
  EXPECT_EQ(credential_requests(), 1u);

  // The array form of the body; answered from the cache.
  auto again = post_json("/v1/model-credential", Value::array({session, work.string()}).dump());
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(credential_requests(), 1u);

  // A new connect, even to the same organization, asks again.
  local->connect(*support::Url::parse(cell.origin()));
  EXPECT_EQ(ask(session, work.string()).status, 200u);
  EXPECT_EQ(credential_requests(), 2u);
  // Successful grants log no "no model credential" warning.
  EXPECT_TRUE(logs.containing("no model credential").empty());
}

TEST_F(LocalApi, ModelCredentialFailures) {
  const auto work = bound_folder();
  local->connect(*support::Url::parse(cell.origin()));
  const std::string path = "/api/desktop/model-credential";

  // With no sign-in token, the route answers 401 with the signed-out wording.
  sign_in->set(std::nullopt);
  auto signed_out = ask(session, work.string());
  EXPECT_EQ(signed_out.status, 401u);
  EXPECT_EQ(signed_out.body, R"({"error":"not signed in to the organization"})");
  sign_in->set("tok");

  // times 1 limits the override to one answer, so later requests see the cell's normal reply
  // again.
  cell.override({{"method", "POST"}, {"path", path}, {"status", 401}, {"body", "{}"}, {"times", 1}});
  auto cell_signed_out = ask(session, work.string());
  EXPECT_EQ(cell_signed_out.status, 401u);
  EXPECT_EQ(cell_signed_out.body, R"({"error":"not signed in to the organization"})");
  // A 401 from the cell maps to the same signed-out answer and is not logged as a failure.
  EXPECT_TRUE(logs.containing("no model credential").empty());

  struct Case {
    nlohmann::json how;
    std::string error;
  } cases[] = {
      {{{"status", 403}, {"body", "denied"}}, "the organization refused: 403 Forbidden: denied"},
      {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/x"}}}}, "the organization refused: 302 Found: moved"},
      {{{"status", 200}, {"body", R"({"credential":"c"})"}}, "the organization did not answer: missing field `expiresAt`"},
  };
  // Copied by value, so adding method, path and times does not change the table.
  for (auto c : cases) {
    c.how["method"] = "POST";
    c.how["path"] = path;
    c.how["times"] = 1;
    cell.override(c.how);
    auto reply = ask(session, work.string());
    // Other refusals from the cell and a reply missing expiresAt all become 502, each logged
    // exactly once under lm_local::api with the same error text.
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(reply.json(), (Value{{"error", c.error}}));
    auto warned = logs.containing(c.error);
    ASSERT_EQ(warned.size(), 1u) << c.error;
    EXPECT_NE(warned[0].find("no model credential"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("lm_local::api"), std::string::npos) << warned[0];
  }
}

}  // namespace
