/*
 * Tests a credential fetcher that, given a session name, takes a bearer token from a sign-in
 * provider, POSTs the session identifier to the cell's model-credential path, and caches each
 * grant by name and token. The fixture builds an HTTP client, registers tokens with a fake cell
 * and creates a Credentials object on a fixed clock. `answer` and `grant_until` override the
 * cell's replies, and `asked_cell` counts trips to the credential path, so each test can check
 * whether an answer came from the cache. The free tests cover name validation, error texts and
 * wire decoding without any cell.
 */
#include "lm_local/credentials.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/cell_fixture.hpp"
#include "common/run.hpp"

namespace {

using lm_local::CredentialError;
using lm_local::Credentials;
using lm_local::Granted;
using support::time::DateTime;
using testing_support::CellFixture;
using testing_support::run;
using namespace std::chrono_literals;

// Exactly 36 characters, so `name` has the one shape the name test accepts.
const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string name = "session-" + uuid;

// A session-token provider whose answer the test sets.
class FakeSignIn final : public lm_local::SignIn {
 public:
  // Counts every call so tests can prove the provider was never consulted; `std::nullopt` stands
  // for not being signed in.
  boost::asio::awaitable<std::optional<std::string>> token() override {
    std::lock_guard lock(mutex_);
    ++asked_;
    co_return token_;
  }
  // Takes the same mutex as `token()`, so a test can switch tokens between asks without racing the
  // coroutine.
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
  int asked_ = 0;
};

// Dereferences the parse result unchecked, so only valid timestamps may be passed.
DateTime at(std::string_view text) { return *DateTime::parse(text); }

// Every Credentials is built on this clock, so expiries are exact: `now.plus(61s)` always leaves
// 61 seconds.
const DateTime now = at("2030-06-01T12:00:00Z");

class CredentialsTest : public ::testing::Test {
 protected:
  // Both tokens are registered with the cell so either is accepted as a bearer, and the provider
  // starts on tok-1.
  void SetUp() override {
    auto made = support::http::Client::create({});
    ASSERT_TRUE(made);
    client = *made;
    cell.add_session("tok-1");
    cell.add_session("tok-2");
    sign_in->set("tok-1");
    credentials = make(cell.origin());
  }

  // Each call yields an object with an empty cache; tests reassign `credentials` to start fresh.
  std::shared_ptr<Credentials> make(const std::string& origin) {
    return std::make_shared<Credentials>(client, *support::Url::parse(origin), sign_in, [] { return now; });
  }

  // `run` drives the coroutine to completion before returning its result.
  support::Result<Granted, CredentialError> ask(const std::string& session = name) {
    return run(credentials->for_session(session));
  }

  // The cell's answers to the credential path from now on.
  void answer(unsigned status, const std::string& body, std::optional<int> times = std::nullopt) {
    // A null `times` keeps the override for all later requests. A count limits it to that many,
    // after which the cell answers as before.
    nlohmann::json how{{"method", "POST"}, {"path", "/api/desktop/model-credential"}, {"status", status}, {"body", body}};
    how["times"] = times ? nlohmann::json(*times) : nlohmann::json(nullptr);
    cell.override(how);
  }
  void grant_until(const DateTime& expires, std::optional<int> times = std::nullopt) {
    answer(200, nlohmann::json{{"credential", "cred"}, {"expiresAt", expires.text()}}.dump(), times);
  }

  // Only credential requests are kept, so sizes compare trips to the cell and nothing else.
  std::vector<nlohmann::json> asked_cell() {
    std::vector<nlohmann::json> out;
    for (auto& r : cell.requests()) {
      if (r["path"] == "/api/desktop/model-credential") out.push_back(r);
    }
    return out;
  }

  CellFixture cell;
  std::shared_ptr<support::http::Client> client;
  std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
  std::shared_ptr<Credentials> credentials;
};

// The accepted form is "session-" followed by exactly 36 characters, each a hex digit in either
// case or a hyphen; the prefix is case-sensitive. The "é" case is 36 bytes after the prefix but
// fails on a non-ASCII byte.
TEST(SessionName, OnlySessionAndThirtySixHexDigitsOrHyphens) {
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {name, true},
      {"session-" + std::string(36, '-'), true},
      {"session-" + std::string(36, 'F'), true},
      {"session-0123456789abcdefABCDEF-0123456789abc", true},
      {"session-" + std::string(35, 'a'), false},
      {"session-" + std::string(37, 'a'), false},
      {"Session-" + uuid, false},
      {"SESSION-" + uuid, false},
      {"session_" + uuid, false},
      {"session-" + uuid.substr(0, 34) + "\xC3\xA9", false},  // 44 bytes, one of them not ASCII
      {"session-" + uuid.substr(0, 35) + "g", false},
      {"session-" + uuid.substr(0, 35) + " ", false},
      {"session-1234", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lm_local::credentials::is_session_name(c.name), c.accepted) << c.name;
}

TEST(CredentialErrorText, EachVariantShowsItsText) {
  struct Case {
    CredentialError error;
    std::string text;
  } cases[] = {
      {{CredentialError::NotASession{"session-1234"}}, "\"session-1234\" is not one of the sidecar's sessions"},
      {{CredentialError::NotASession{std::string("a\"b\\c\td\re\nf\0g\x01h\xC2\x85i\xC3\xA9", 20)}},
       "\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{85}i\xC3\xA9\" is not one of the sidecar's sessions"},
      {{CredentialError::NotSignedIn{}}, "not signed in to the organization"},
      {{CredentialError::Refused{"403 Forbidden: denied"}}, "the organization refused: 403 Forbidden: denied"},
      {{CredentialError::NoAnswer{{support::http::Error::Kind::Connect, "refused"}}},
       "the organization did not answer: refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// An object with fields in any order and extra keys is accepted, as is a two-element array. A
// space instead of "T", a wrong type, a missing field or trailing text fails. Written back, the
// expiry drops trailing fractional zeros and keeps its offset: ".500+01:00" becomes ".5+01:00".
TEST(GrantedWire, DecodesEitherFormAndWritesTheExpiryBack) {
  struct Case {
    const char* body;
    bool ok;
    const char* written;  // the expiry as answered to the harness
  } cases[] = {
      {R"({"credential":"c","expiresAt":"2030-01-01T00:00:00Z"})", true, "2030-01-01T00:00:00Z"},
      {R"({"extra":[1],"expiresAt":"2030-01-01T01:00:00.500+01:00","credential":"c"})", true,
       "2030-01-01T01:00:00.5+01:00"},
      {R"({"credential":"c","expiresAt":"2030-01-01T00:00:00.000000Z"})", true, "2030-01-01T00:00:00Z"},
      {R"(["c","2030-01-01T00:00:00-05:30"])", true, "2030-01-01T00:00:00-05:30"},
      {R"({"credential":"c"})", false, ""},
      {R"({"credential":1,"expiresAt":"2030-01-01T00:00:00Z"})", false, ""},
      {R"({"credential":"c","expiresAt":"2030-01-01 00:00:00"})", false, ""},
      {R"({"credential":"c","expiresAt":"2030-01-01T00:00:00Z"} x)", false, ""},
      {R"(["c"])", false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = lm_local::credentials::decode(c.body);
    ASSERT_EQ(static_cast<bool>(decoded), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(decoded->credential, "c");
    EXPECT_EQ(support::json::write_compact(lm_local::credentials::written(*decoded)),
              std::string(R"({"credential":"c","expiresAt":")") + c.written + "\"}");
  }
  auto missing = lm_local::credentials::decode(R"({"credential":"c"})");
  EXPECT_EQ(missing.error(), "missing field `expiresAt`");
}

// Without an override the fake cell grants its own credential. The body carries the uuid without
// the "session-" prefix.
TEST_F(CredentialsTest, AsksTheCellWithTheBearerAndTheIdentifierOnly) {
  auto granted = ask();
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_TRUE(granted->credential.starts_with("cred-"));
  auto requests = asked_cell();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer tok-1");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[0]["body"], R"({"session":")" + uuid + R"("})");
}

// Validation comes first, so a bad name costs neither a token lookup nor a request.
TEST_F(CredentialsTest, MalformedNameIsRefusedBeforeTheTokenOrTheCell) {
  auto refused = ask("session-1234");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "\"session-1234\" is not one of the sidecar's sessions");
  EXPECT_EQ(sign_in->asked(), 0);
  EXPECT_TRUE(asked_cell().empty());
}

// No token means NotSignedIn, and the cell is not contacted.
TEST_F(CredentialsTest, NoTokenIsNotSignedInWithoutAsking) {
  sign_in->set(std::nullopt);
  auto refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CredentialError::NotSignedIn>(refused.error().value));
  EXPECT_TRUE(asked_cell().empty());
}

// The empty token is registered with the cell too, so the request succeeds and shows that an empty
// token is still sent rather than treated as absent.
TEST_F(CredentialsTest, AnEmptyTokenIsSentAsAnEmptyBearer) {
  cell.add_session("");
  sign_in->set("");
  grant_until(now.plus(1h));
  ASSERT_TRUE(ask());
  auto requests = asked_cell();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer ");
}

// A grant is reused only while strictly more than 60 seconds remain: 61s is cached, 60s asks
// again. Each case starts a new object so no earlier grant leaks in. The override is permanent, so
// the expiry matches whether it came from the cache or the cell.
TEST_F(CredentialsTest, CacheHoldsWhileMoreThanSixtySecondsRemain) {
  struct Case {
    std::chrono::seconds left;
    bool cached;
  } cases[] = {{61s, true}, {60s, false}, {59s, false}, {3600s, true}, {0s, false}, {-10s, false}};
  for (const auto& c : cases) {
    credentials = make(cell.origin());
    grant_until(now.plus(c.left));
    ASSERT_TRUE(ask());
    const auto before = asked_cell().size();
    auto again = ask();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->expires_at, now.plus(c.left));
    EXPECT_EQ(asked_cell().size(), before + (c.cached ? 0 : 1)) << c.left.count();
  }
}

// 60 seconds left is inside the margin, so the second ask refreshes. The failed refresh is
// returned rather than the older grant.
TEST_F(CredentialsTest, ARefreshThatFailsIsNotAnsweredFromTheCache) {
  grant_until(now.plus(60s));  // not yet expired, but inside the margin
  ASSERT_TRUE(ask());
  answer(500, "down");
  auto failed = ask();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the organization refused: 500 Internal Server Error: down");
}

// The cache key includes both the session name and the token.
TEST_F(CredentialsTest, CachePerNameAndPerToken) {
  grant_until(now.plus(1h));
  ASSERT_TRUE(ask());
  ASSERT_TRUE(ask());
  EXPECT_EQ(asked_cell().size(), 1u);

  // Another session name is asked on its own.
  ASSERT_TRUE(ask("session-" + std::string(36, '-')));
  EXPECT_EQ(asked_cell().size(), 2u);

  // Signing in again: the first request with the new token asks the cell.
  sign_in->set("tok-2");
  ASSERT_TRUE(ask());
  EXPECT_EQ(asked_cell().size(), 3u);
  EXPECT_EQ(asked_cell().back()["headers"]["Authorization"], "Bearer tok-2");
  ASSERT_TRUE(ask());
  EXPECT_EQ(asked_cell().size(), 3u);

  // A new client (a new connect) starts with an empty cache, even for the same organization.
  credentials = make(cell.origin());
  ASSERT_TRUE(ask());
  EXPECT_EQ(asked_cell().size(), 4u);
}

// A 401 maps to NotSignedIn, and the override lasts one request. The tok-1 entry survives, so
// switching back is served without a new request.
TEST_F(CredentialsTest, SignedOutAtTheCellLeavesTheCacheAsItWas) {
  grant_until(now.plus(1h));
  ASSERT_TRUE(ask());  // cached for tok-1

  sign_in->set("tok-other");  // a token the cell does not know
  cell.override({{"method", "POST"}, {"path", "/api/desktop/model-credential"}, {"status", 401}, {"body", "no"}, {"times", 1}});
  auto refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CredentialError::NotSignedIn>(refused.error().value));
  EXPECT_EQ(refused.error().text(), "not signed in to the organization");

  sign_in->set("tok-1");
  const auto before = asked_cell().size();
  ASSERT_TRUE(ask());
  EXPECT_EQ(asked_cell().size(), before);
}

// Any other status, redirects included, is a Refused carrying the status line and the body. Each
// override lasts one request, so the cases do not leak into each other.
TEST_F(CredentialsTest, OtherStatusesAreRefusalsWithTheStatusLineAndBody) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  } cases[] = {
      {302, "elsewhere", "the organization refused: 302 Found: elsewhere"},
      {403, "denied", "the organization refused: 403 Forbidden: denied"},
      {500, "", "the organization refused: 500 Internal Server Error: "},
      {404, "gr\xC3\xBC\xC3\x9F", "the organization refused: 404 Not Found: gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, 1);
    auto refused = ask();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<CredentialError::Refused>(refused.error().value));
    EXPECT_EQ(refused.error().text(), c.text);
  }
}

// A 200 whose body fails to decode is a NoAnswer carrying the decoder's message.
TEST_F(CredentialsTest, UndecodableSuccessOrNoConnectionIsNoAnswer) {
  answer(200, R"({"credential":"c"})", 1);
  auto undecodable = ask();
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().text(), "the organization did not answer: missing field `expiresAt`");

  answer(200, R"({"expiresAt":"2030-01-01T00:00:00Z","x":1,"credential":"c"})", 1);
  auto any_order = ask();
  ASSERT_TRUE(any_order) << any_order.error().text();
  EXPECT_EQ(any_order->credential, "c");

  // A port nobody listens on: the listener is closed before the request.
  boost::asio::io_context io;
  // Binding to port 0 picks a free port, and closing the acceptor leaves nothing listening there,
  // so the connect fails.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  credentials = make("http://127.0.0.1:" + std::to_string(port) + "/");
  auto unreachable = ask();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::holds_alternative<CredentialError::NoAnswer>(unreachable.error().value));
  EXPECT_TRUE(unreachable.error().text().starts_with("the organization did not answer: "));
}

// The first grant expires in 30 seconds, inside the margin. Storing the second name's grant
// triggers upkeep, and the third ask must come from the cell with "cred", not "old".
TEST_F(CredentialsTest, UpkeepDropsExpiredEntriesWhenANewOneIsStored) {
  // The entry for the first name is within its margin, then expires: asking again must go to the
  // cell and must not answer the old credential.
  answer(200, nlohmann::json{{"credential", "old"}, {"expiresAt", now.plus(30s).text()}}.dump(), 1);
  ASSERT_EQ(ask()->credential, "old");
  grant_until(now.plus(1h));
  ASSERT_EQ(ask("session-" + std::string(36, 'a'))->credential, "cred");
  EXPECT_EQ(ask()->credential, "cred");
}

}  // namespace
