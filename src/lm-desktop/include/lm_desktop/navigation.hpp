#pragma once
// Where an address may go: the decisions of the main window's and the agent window's handlers,
// kept free of windows so that each rule can be checked on its own.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace lm_desktop::navigation {

// Both URLs have a tuple origin and the same scheme, host and port (default ports filled in).
bool same_origin(const support::Url& a, const support::Url& b);

// A host on this machine: "localhost" in any ASCII case, 127.x.x.x or ::1.
bool is_loopback(const support::Url& url);

enum class AgentDecision {
  Stay,        // the agent window goes there itself
  MainWindow,  // the organization's address: shown in the main window
  System,      // handed to browser::open
  Ignore,
};

// What the agent window does with `url`, given the agent's page and the organization origin.
AgentDecision decide_agent(const support::Url& url, const std::optional<support::Url>& agent_page,
                           const std::optional<support::Url>& organization);

// What the main window does when one of its pages is about to load `url`.
enum class MainNavigation {
  Go,         // the navigation goes ahead
  SignIn,     // cancelled; a sign-in starts with the URL
  System,     // cancelled; handed to browser::open
  OtherApp,   // cancelled; logged and ignored
};
MainNavigation decide_main(const support::Url& url, const std::optional<support::Url>& organization,
                           std::string_view local_scheme);

// What the main window does with a request for a new window (none is ever created).
enum class NewWindow {
  MainWindow,  // the organization's own address: loaded in the main window
  System,      // handed to browser::open
  Nothing,
};
NewWindow decide_new_window(const support::Url& url, const std::optional<support::Url>& organization);

// Whether a page that started loading in the main window lies outside the organization (and is
// not one of the app's own pages served over http at `local_http_host`): it then goes to the
// system browser and the main window returns to the organization.
bool leaves_organization(const support::Url& url, const std::optional<support::Url>& organization,
                         std::string_view local_http_host);

// How often the main window loads its page again after the process of its pages ended: at most
// `limit` times within `period`; past that it stays on the app's own page, so a page that ends the
// process each time it loads is not loaded over and over.
class Reloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t limit = 3;
  static constexpr std::chrono::seconds period{60};

  // Whether one more reload may happen at `now`; counts it when it may.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace lm_desktop::navigation
