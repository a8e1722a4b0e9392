/*
 * Table tests of the pure navigation decisions: origin equality, loopback hosts, and where a URL
 * goes from the agent window, the main window, a new-window request or a page load. Each row is
 * parsed by `url`, and `maybe` turns a null row entry into an absent agent page or organization.
 */
#include "lm_desktop/navigation.hpp"

#include <gtest/gtest.h>

using namespace lm_desktop::navigation;

namespace {

support::Url url(std::string_view text) {
  auto parsed = support::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  // A parse failure fails the test, but falls back to about:invalid so the rest of the table still
  // runs.
  return parsed ? *parsed : *support::Url::parse("about:invalid");
}

std::optional<support::Url> maybe(const char* text) {
  if (text == nullptr) return std::nullopt;
  return url(text);
}

// Only scheme-host-port origins compare: default port 443 and host case are normalised, while
// opaque schemes never equal even themselves. Each pair is checked both ways, so the test also
// proves symmetry.
TEST(SameOrigin, TupleOriginsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://example.com:443/b?c", true},
      {"https://EXAMPLE.com/", "https://example.com", true},
      {"http://example.com/", "https://example.com/", false},
      {"https://example.com:8443/", "https://example.com/", false},
      {"https://a.example.com/", "https://example.com/", false},
      {"about:blank", "about:blank", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"file:///tmp/x", "file:///tmp/x", false},
      {"larkmoor://localhost/index.html", "larkmoor://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_origin(url(c.b), url(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

TEST(IsLoopback, ByHost) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://LOCALHOST:8080/", true},
      {"http://localhost./", false},
      {"http://[::1]:3000/", true},
      {"http://[::2]/", false},
      {"http://127.0.0.1/", true},
      {"http://127.255.1.2/", true},
      {"http://128.0.0.1/", false},
      {"http://0x7f000001/", true},  // an IPv4 number in another form is still 127.0.0.1
      {"https://example.com/", false},
      {"http://sub.localhost/", false},
      {"mailto:a@localhost", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(url(c.url)), c.loopback) << c.url;
}

// Same origin as the agent page stays, the organization's origin goes to the main window, and
// other http(s), mailto and tel go to the system. A blob stays only when its inner origin is the
// page's. about:blank and srcdoc stay, even with a fragment. data, ftp, file and loopback URLs
// with no page are ignored.
TEST(DecideAgent, ByScheme) {
  struct Case {
    const char* url;
    const char* agent_page;
    const char* organization;
    AgentDecision decision;
  };
  const char* org = "https://org.example.com/";
  const char* page = "http://127.0.0.1:4500/index.html";
  const Case cases[] = {
      {"http://127.0.0.1:4500/other", nullptr, org, AgentDecision::Ignore},
      {"http://localhost:9/", nullptr, nullptr, AgentDecision::Ignore},
      {"https://org.example.com/projects", nullptr, org, AgentDecision::MainWindow},
      {"https://org.example.com/projects", page, org, AgentDecision::MainWindow},
      {"http://127.0.0.1:4500/other/path?x", page, org, AgentDecision::Stay},
      {"http://127.0.0.1:4501/", page, org, AgentDecision::System},
      {"https://elsewhere.example/", page, org, AgentDecision::System},
      {"https://elsewhere.example/", nullptr, nullptr, AgentDecision::System},
      {"https://org.example.com/", page, nullptr, AgentDecision::System},
      {"blob:http://127.0.0.1:4500/5f1c", page, org, AgentDecision::Stay},
      {"blob:http://127.0.0.1:4501/5f1c", page, org, AgentDecision::Ignore},
      {"blob:http://127.0.0.1:4500/5f1c", nullptr, org, AgentDecision::Ignore},
      {"about:blank", nullptr, nullptr, AgentDecision::Stay},
      {"about:srcdoc", page, org, AgentDecision::Stay},
      {"about:blank#x", page, org, AgentDecision::Stay},
      {"about:config", page, org, AgentDecision::Ignore},
      {"about:blank/", page, org, AgentDecision::Ignore},
      {"data:text/html,hi", page, org, AgentDecision::Ignore},
      {"tel:+4930123", page, org, AgentDecision::System},
      {"mailto:someone@example.com", nullptr, nullptr, AgentDecision::System},
      {"ftp://files.example.com/", page, org, AgentDecision::Ignore},
      {"file:///etc/passwd", page, org, AgentDecision::Ignore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_agent(url(c.url), maybe(c.agent_page), maybe(c.organization)), c.decision)
        << c.url << " page=" << (c.agent_page ? c.agent_page : "-") << " org=" << (c.organization ? c.organization : "-");
  }
}

// SignIn needs the exact path /auth/login on the organization's origin; the query is ignored,
// while a trailing slash, different letter case, another origin or no organization give Go. mailto
// and tel go to the system, other non-web schemes go to another app, and the app scheme "larkmoor"
// is Go.
TEST(DecideMain, NavigationTable) {
  struct Case {
    const char* url;
    const char* organization;
    MainNavigation decision;
  };
  const char* org = "https://org.example.com/";
  const Case cases[] = {
      {"https://org.example.com/auth/login", org, MainNavigation::SignIn},
      {"https://org.example.com/auth/login?redirect=%2Fx&y=1", org, MainNavigation::SignIn},
      {"https://org.example.com:443/auth/login", org, MainNavigation::SignIn},
      {"https://org.example.com/auth/login/", org, MainNavigation::Go},
      {"https://org.example.com/auth/Login", org, MainNavigation::Go},
      {"https://other.example.com/auth/login", org, MainNavigation::Go},
      {"http://org.example.com/auth/login", org, MainNavigation::Go},
      {"https://org.example.com/auth/login", nullptr, MainNavigation::Go},
      {"https://org.example.com/projects", org, MainNavigation::Go},
      {"https://elsewhere.example/", org, MainNavigation::Go},
      {"data:text/html,x", org, MainNavigation::Go},
      {"blob:https://org.example.com/1", org, MainNavigation::Go},
      {"about:blank", nullptr, MainNavigation::Go},
      {"larkmoor://localhost/index.html?view=connect", nullptr, MainNavigation::Go},
      {"mailto:a@example.com", org, MainNavigation::System},
      {"tel:+1", nullptr, MainNavigation::System},
      {"ftp://files.example.com/", org, MainNavigation::OtherApp},
      {"ssh://host", org, MainNavigation::OtherApp},
      {"file:///etc/passwd", org, MainNavigation::OtherApp},
      {"javascript:alert(1)", org, MainNavigation::OtherApp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_main(url(c.url), maybe(c.organization), "larkmoor"), c.decision) << c.url;
  }
}

// Only the organization's own origin opens in the main window. Other web pages, or any page when
// there is no organization, plus mailto and tel, go to the system; data, about and the app's pages
// do nothing.
TEST(DecideNewWindow, NeverAWindow) {
  struct Case {
    const char* url;
    const char* organization;
    NewWindow decision;
  };
  const char* org = "https://org.example.com/";
  const Case cases[] = {
      {"https://org.example.com/doc/1", org, NewWindow::MainWindow},
      {"https://elsewhere.example/", org, NewWindow::System},
      {"https://org.example.com/doc/1", nullptr, NewWindow::System},
      {"mailto:a@example.com", org, NewWindow::System},
      {"tel:+1", nullptr, NewWindow::System},
      {"data:text/html,x", org, NewWindow::Nothing},
      {"about:blank", org, NewWindow::Nothing},
      {"larkmoor://localhost/index.html", org, NewWindow::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_new_window(url(c.url), maybe(c.organization)), c.decision) << c.url;
}

// A page load leaves when it is an http(s) page off the organization's origin, or any page when
// there is no organization. The app host, the app scheme, about and data never count.
TEST(LeavesOrganization, PageLoads) {
  struct Case {
    const char* url;
    const char* organization;
    bool leaves;
  };
  const char* org = "https://org.example.com/";
  const Case cases[] = {
      {"https://org.example.com/x", org, false},
      {"https://elsewhere.example/", org, true},
      {"https://other.example.com/auth/login", org, true},
      {"https://org.example.com/x", nullptr, true},
      {"http://app.larkmoor.localhost/index.html", nullptr, false},
      {"larkmoor://localhost/index.html", nullptr, false},
      {"about:blank", nullptr, false},
      {"data:text/html,x", org, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leaves_organization(url(c.url), maybe(c.organization), "app.larkmoor.localhost"), c.leaves) << c.url;
  }
}

}  // namespace
