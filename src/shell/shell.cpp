#include "shell/shell.hpp"

#include <utility>

namespace shell {

std::string resolve_page(std::string_view url) {
  // An absolute URL starts with a scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    char first = url[0];
    bool scheme = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    for (std::size_t i = 1; scheme && i < colon; ++i) scheme = is_scheme_char(url[i]);
    if (scheme) return std::string(url);
  }
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  std::string out(app_origin);
  out += '/';
  out += url;
  return out;
}

std::string_view to_string(LoadEvent event) {
  switch (event) {
    case LoadEvent::Started: return "Started";
    case LoadEvent::Finished: return "Finished";
    case LoadEvent::Failed: return "Failed";
  }
  return "Started";
}

// ---- Reply

struct Reply::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!done.exchange(true) && deliver) deliver(Answer(support::Err(Rejection(std::string("the command ended without an answer")))));
  }
  void give(Answer answer) {
    if (done.exchange(true)) return;
    if (deliver) deliver(std::move(answer));
  }
  Deliver deliver;
  std::atomic<bool> done{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Reply::answer(Json value) const { state_->give(Answer(std::move(value))); }
void Reply::refuse(Json refusal) const { state_->give(Answer(support::Err(Rejection(std::move(refusal))))); }
void Reply::refuse(std::string text) const { state_->give(Answer(support::Err(Rejection(std::move(text))))); }
bool Reply::answered() const { return state_->done.load(); }

// ---- cookie domains

std::string store_cookie_domain(std::string_view domain) {
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') return std::string(domain.substr(1, domain.size() - 2));
  return std::string(domain);
}

std::string shell_cookie_domain(std::string_view domain) {
  // Only an IPv6 address holds a colon; a domain name or an IPv4 address never does.
  if (domain.find(':') != std::string_view::npos && domain.front() != '[') return "[" + std::string(domain) + "]";
  return std::string(domain);
}

// ---- command boundary

// Hosts of non-special schemes keep their case, so "larkmoor://LOCALHOST" is another origin; a
// port or user info makes another origin too.
bool is_app_page(std::string_view url) {
  if (url.substr(0, app_origin.size()) != app_origin) return false;
  std::string_view rest = url.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

std::string unknown_command_text(std::string_view name) {
  std::string text = "command ";
  text += name;
  text += " not found";
  return text;
}

std::optional<std::string> command_boundary(std::string_view page_url, Frame frame, std::string_view name) {
  // The shell's facility commands are granted to no page.
  if (name.substr(0, 7) == "plugin:") return not_allowed_text(name);
  // The app's own commands: only its own pages, which declare no further access list, and only
  // where no other page frames them (under another page they could be clicked blind).
  if (frame == Frame::Main && is_app_page(page_url)) return std::nullopt;
  return not_allowed_text(name);
}

// ---- menu

MenuItem MenuItem::entry(std::string id, std::string title, bool enabled) {
  MenuItem item;
  item.kind = Kind::Entry;
  item.id = std::move(id);
  item.title = std::move(title);
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.title = std::move(title);
  item.items = std::move(items);
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

MenuItem MenuItem::standard(Predefined which) {
  MenuItem item;
  item.kind = Kind::Predefined;
  item.predefined = which;
  return item;
}

Menu default_menu(std::string_view product_name) {
  using P = Predefined;
  Menu menu;
  menu.items.push_back(MenuItem::submenu(std::string(product_name), {
      MenuItem::standard(P::About),
      MenuItem::separator(),
      MenuItem::standard(P::Quit),
  }));
  menu.items.push_back(MenuItem::submenu("Edit", {
      MenuItem::standard(P::Undo),
      MenuItem::standard(P::Redo),
      MenuItem::separator(),
      MenuItem::standard(P::Cut),
      MenuItem::standard(P::Copy),
      MenuItem::standard(P::Paste),
      MenuItem::standard(P::SelectAll),
  }));
  menu.items.push_back(MenuItem::submenu("Window", {
      MenuItem::standard(P::Minimize),
      MenuItem::standard(P::CloseWindow),
  }));
  return menu;
}

}  // namespace shell
