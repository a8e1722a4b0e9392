/*
 * Tests for lm_local::cell against a CellFixture server that records each request it receives as
 * JSON with method, path, query, headers and body. `shows_organization` is checked on hand-built
 * responses. Each request helper runs to completion through `run`, and its recorded request is
 * then inspected by index in the order the test sent them.
 */
#include "lm_local/cell.hpp"

#include <gtest/gtest.h>

#include "common/cell_fixture.hpp"
#include "common/run.hpp"

namespace {

using support::http::Response;
using testing_support::CellFixture;
using testing_support::run;

// Dereferences the parse result unchecked, so it suits only literal URLs known to parse.
support::Url url(std::string_view text) { return *support::Url::parse(text); }

TEST(CellAnswer, OnlyA2xxWithOneJsonArrayShowsAnOrganization) {
  // The cases fix the accepted statuses to 200 through 299, with edges 199 and 300 refused. The
  // body must be exactly one JSON array: surrounding whitespace passes, but a byte-order mark,
  // trailing text, a second value, or an array inside a string does not.
  struct Case {
    unsigned status;
    const char* body;
    bool organization;
  } cases[] = {
      {200, "[]", true},
      {200, R"([{"id":"password"},{"id":"oidc"}])", true},
      {204, " \t\r\n[1, \"x\", null] \n", true},
      {299, "[]", true},
      {200, "{}", false},
      {200, "null", false},
      {200, "[] []", false},
      {200, "[]x", false},
      {200, "", false},
      {200, "<!doctype html><html></html>", false},
      {200, "\xEF\xBB\xBF[]", false},
      {200, "[", false},
      {200, "\"[]\"", false},
      {302, "[]", false},
      {404, "[]", false},
      {500, "[]", false},
      {199, "[]", false},
      {300, "[]", false},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.body = c.body;
    // Streaming status and body names the failing case, since one test covers the whole table.
    EXPECT_EQ(lm_local::cell::shows_organization(r), c.organization) << c.status << " " << c.body;
  }
}

TEST(CellNames, CookieNamesFollowTheScheme) {
  EXPECT_EQ(lm_local::cell::session_cookie(url("https://acme.larkmoor.app/")), "__Host-lm_session");
  EXPECT_EQ(lm_local::cell::session_cookie(url("http://localhost:8080/")), "lm_session");
  EXPECT_EQ(lm_local::cell::sign_in_cookie(url("https://acme.larkmoor.app/")), "__Host-lm_sign_in");
  EXPECT_EQ(lm_local::cell::sign_in_cookie(url("http://127.0.0.1/")), "lm_sign_in");
}

class CellRequests : public ::testing::Test {
 protected:
  // An ASSERT failing here aborts the test before its body runs, so the tests may dereference
  // `client_`.
  void SetUp() override {
    auto c = support::http::Client::create({});
    ASSERT_TRUE(c);
    client_ = *c;
  }
  std::shared_ptr<support::http::Client> client_;
  CellFixture cell_;
  // Initialised after `cell_` because members are built in declaration order, so the fixture's
  // origin already exists.
  support::Url origin_ = url(cell_.origin());
};

TEST_F(CellRequests, ProvidersSendsNothingButTheClientsHeaders) {
  // `at` yields an optional URL that is dereferenced unchecked; the request must carry only the
  // client's own headers, no credentials.
  auto answer = run(lm_local::cell::providers(*client_, *lm_local::cell::at(origin_, "/auth/providers")));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(lm_local::cell::shows_organization(*answer));
  auto seen = cell_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/auth/providers");
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "Larkmoor/0.1.0");
  EXPECT_FALSE(seen[0]["headers"].contains("Cookie"));
  EXPECT_FALSE(seen[0]["headers"].contains("Authorization"));
}

TEST_F(CellRequests, SignInBeginsWithTheLoopbackPortAndCompletesWithTheCookie) {
  auto login = url(cell_.origin() + "auth/login?provider=password");
  // The port is added to the existing query, giving `provider=password&loopback=4711`.
  auto begun = run(lm_local::cell::begin_sign_in(*client_, login, 4711));
  ASSERT_TRUE(begun);
  // The redirect comes back as-is, so its Location and Set-Cookie can be read.
  EXPECT_EQ(begun->status, 302u);  // not followed
  ASSERT_TRUE(begun->header("Location"));
  auto set = begun->header("Set-Cookie");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->substr(0, 11), "lm_sign_in=");

  // The sign-in cookie is named for the http origin, hence the unprefixed `lm_sign_in=value`.
  auto complete = run(lm_local::cell::complete_sign_in(*client_, origin_, "attempt=a%20b&code=x+y", "value"));
  ASSERT_TRUE(complete);
  auto seen = cell_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["query"], "provider=password&loopback=4711");
  EXPECT_EQ(seen[1]["path"], "/auth/complete");
  EXPECT_EQ(seen[1]["query"], "attempt=a%20b&code=x+y");  // passed on byte for byte
  EXPECT_EQ(seen[1]["headers"]["Cookie"], "lm_sign_in=value");
}

// Recorded order is bearer, cookie, refused, logout, then the post-logout check, which fixes the
// indices used below.
TEST_F(CellRequests, TokensTravelAsBearerOrSessionCookie) {
  cell_.add_session("tok");
  auto by_bearer = run(lm_local::cell::me_by_bearer(*client_, origin_, "tok"));
  auto by_cookie = run(lm_local::cell::me_by_cookie(*client_, origin_, "tok"));
  auto refused = run(lm_local::cell::me_by_bearer(*client_, origin_, "other"));
  ASSERT_TRUE(by_bearer && by_cookie && refused);
  EXPECT_EQ(by_bearer->status, 200u);
  EXPECT_EQ(by_cookie->status, 200u);
  EXPECT_EQ(refused->status, 401u);
  // Logout ends the session server-side, so the same token is refused afterwards.
  auto out = run(lm_local::cell::logout(*client_, origin_, "tok"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204u);
  auto after = run(lm_local::cell::me_by_bearer(*client_, origin_, "tok"));
  EXPECT_EQ(after->status, 401u);
  auto seen = cell_.requests();
  EXPECT_EQ(seen[0]["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(seen[1]["headers"]["Cookie"], "lm_session=tok");
  EXPECT_EQ(seen[3]["method"], "POST");
  EXPECT_EQ(seen[3]["path"], "/auth/logout");
}

TEST_F(CellRequests, WorkspacesProjectsAndCredentials) {
  cell_.add_session("tok");
  auto ws = run(lm_local::cell::workspaces(*client_, origin_, "tok"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 200u);
  auto projects = run(lm_local::cell::projects(*client_, origin_, "tok", "w1"));
  ASSERT_TRUE(projects);
  EXPECT_EQ(nlohmann::json::parse(projects->body).size(), 2u);
  // A workspace id with `/` and `?` is percent-encoded into one path segment rather than splitting
  // the path.
  auto odd = run(lm_local::cell::projects(*client_, origin_, "tok", "a/b?c"));
  ASSERT_TRUE(odd);
  auto credential = run(lm_local::cell::model_credential(*client_, origin_, "tok", "session-1"));
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->status, 200u);
  auto seen = cell_.requests();
  EXPECT_EQ(seen[1]["path"], "/api/workspaces/w1/projects");
  EXPECT_EQ(seen[2]["path"], "/api/workspaces/a%2Fb%3Fc/projects");
  // The credential request is a JSON POST whose body is `{"session": <id>}`.
  EXPECT_EQ(nlohmann::json::parse(seen[3]["body"].get<std::string>()), (nlohmann::json{{"session", "session-1"}}));
  EXPECT_EQ(seen[3]["headers"]["Content-Type"], "application/json");
}

TEST_F(CellRequests, DotSegmentsNeverLeaveTheProjectsPath) {
  // Ids "." and ".." fail before any request is sent, since as path segments they would move out
  // of the projects path.
  for (const char* id : {".", ".."}) {
    auto answer = run(lm_local::cell::projects(*client_, origin_, "tok", id));
    EXPECT_FALSE(answer) << id;
  }
  EXPECT_TRUE(cell_.requests().empty());
}

}  // namespace
