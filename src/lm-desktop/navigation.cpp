/*
 * Decides from the URL alone where a navigation goes, for the agent window, the main window and
 * new windows: stay, main window, system browser, another app or nothing. The organization is
 * matched by exact origin. Reloads refuses a reload once too many fall inside the period.
 */
#include "lm_desktop/navigation.hpp"

#include <algorithm>
#include <cctype>

namespace lm_desktop::navigation {

namespace {

bool http_like(const support::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }
bool handed_to_system(const support::Url& url) { return url.scheme() == "tel" || url.scheme() == "mailto"; }

// Lengths must match as well, since std::equal is given both ends.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool of_organization(const support::Url& url, const std::optional<support::Url>& organization) {
  return organization && same_origin(url, *organization);
}

}  // namespace

bool same_origin(const support::Url& a, const support::Url& b) { return a.origin().same_as(b.origin()); }

bool is_loopback(const support::Url& url) {
  const auto kind = url.host_kind();
  if (!kind) return false;
  const std::string& host = url.hostname();
  switch (*kind) {
    case support::HostKind::Domain:
    case support::HostKind::Opaque:
      return ascii_iequals(host, "localhost");
    case support::HostKind::Ipv4:
      return host.starts_with("127.");
    case support::HostKind::Ipv6:
      return host == "[::1]";
    case support::HostKind::Empty:
      return false;
  }
  return false;
}

// Order matters: the agent page's origin stays; with no agent page known, loopback web addresses
// are ignored; then the organization goes to the main window and other web addresses to the system
// browser. blob stays only on the agent origin, about only for blank and srcdoc.
AgentDecision decide_agent(const support::Url& url, const std::optional<support::Url>& agent_page,
                           const std::optional<support::Url>& organization) {
  const auto on_agent_page = [&] { return agent_page && same_origin(url, *agent_page); };
  if (http_like(url)) {
    if (on_agent_page()) return AgentDecision::Stay;
    if (!agent_page && is_loopback(url)) return AgentDecision::Ignore;
    return of_organization(url, organization) ? AgentDecision::MainWindow : AgentDecision::System;
  }
  if (url.scheme() == "blob") return on_agent_page() ? AgentDecision::Stay : AgentDecision::Ignore;
  if (url.scheme() == "about") {
    const std::string path = url.path();
    return path == "blank" || path == "srcdoc" ? AgentDecision::Stay : AgentDecision::Ignore;
  }
  if (handed_to_system(url)) return AgentDecision::System;
  return AgentDecision::Ignore;
}

MainNavigation decide_main(const support::Url& url, const std::optional<support::Url>& organization,
                           std::string_view local_scheme) {
  if (http_like(url)) {
    // The organization's /auth/login is taken over as a sign-in rather than loaded.
    if (of_organization(url, organization) && url.path() == "/auth/login") return MainNavigation::SignIn;
    return MainNavigation::Go;
  }
  const auto& scheme = url.scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == local_scheme) {
    return MainNavigation::Go;
  }
  if (handed_to_system(url)) return MainNavigation::System;
  return MainNavigation::OtherApp;
}

NewWindow decide_new_window(const support::Url& url, const std::optional<support::Url>& organization) {
  if (http_like(url)) return of_organization(url, organization) ? NewWindow::MainWindow : NewWindow::System;
  if (handed_to_system(url)) return NewWindow::System;
  return NewWindow::Nothing;
}

bool leaves_organization(const support::Url& url, const std::optional<support::Url>& organization,
                         std::string_view local_http_host) {
  // Non-web schemes and the local HTTP host never count as leaving.
  if (!http_like(url) || url.hostname() == local_http_host) return false;
  return !of_organization(url, organization);
}

// Drops times at least period old, then allows a reload only while fewer than limit remain: with
// limit 3 and period 10 s, reloads at 0, 1 and 2 s pass, one at 5 s is refused, and one at 10 s
// passes since the one at 0 s has aged out.
bool Reloads::take(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= period) recent_.pop_front();
  if (recent_.size() >= limit) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace lm_desktop::navigation
