/*
 * Implements the shell interface entirely in memory. Windows, cookies, dialogs, menus and exit
 * requests are recorded in fields guarded by one mutex_, and the inspection methods return copies
 * of them. Scripting methods queue dialog answers, seed cookies and arm failures ahead of the
 * calls that consume them. The fire_ methods act as the web view: they copy a window's handlers
 * under the lock and invoke them after releasing it, so a handler that calls back into the object
 * does not run under the lock. Commands go through call, which applies command_boundary before any
 * hook runs.
 */
#include "shell/fake_shell.hpp"

#include <algorithm>
#include <cctype>

#include "support/paths.hpp"

namespace shell {

namespace {

std::string no_window(std::string_view label) {
  std::string text = "no window labelled ";
  text += label;
  return text;
}

// Passes each byte to tolower as unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Just enough of a URL for cookie matching: scheme, host and path.
struct Target {
  std::string scheme;
  std::string host;
  std::string path = "/";
};

std::optional<Target> split(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Target target;
  target.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    // The cookie store reads an IPv6 host without its brackets, as WebKit does.
    auto close = authority.find(']');
    authority = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  target.host = lower(authority);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    target.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return target;
}

// A leading dot matches the domain and its subdomains: ".example.com" matches "example.com" and
// "a.example.com" but not "badexample.com". Without the dot only the exact host matches. The
// cookie domain is lowered here, and the host arrives lowered from split.
bool domain_matches(const Cookie& cookie, const std::string& host) {
  std::string domain = lower(cookie.domain);
  if (!domain.empty() && domain.front() == '.') {
    domain.erase(0, 1);
    return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  }
  return host == domain;
}

// An empty cookie path matches every path. Otherwise the path must start with the cookie path at a
// segment boundary: "/app" matches "/app/x" but not "/apps", while "/app/" matches "/app/x".
bool path_matches(const std::string& cookie_path, const std::string& path) {
  if (cookie_path.empty() || cookie_path == path) return true;
  if (!path.starts_with(cookie_path)) return false;
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

// Identity of a stored cookie: name and path compared exactly, domain compared case-insensitively.
// Putting a cookie with the same key replaces the old one.
bool same_key(const Cookie& a, const Cookie& b) {
  return a.name == b.name && lower(a.domain) == lower(b.domain) && a.path == b.path;
}

}  // namespace

// Installs the hooks, then calls ready outside the lock so it may itself request exit or create
// windows. A failing ready gives 1. Otherwise the result is the status of the first exit request,
// including one made during ready, or 0 if none was made.
int FakeShell::run(RunHooks hooks) {
  std::function<support::Status<Error>()> ready;
  {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
    ready = hooks_.ready;
  }
  if (ready && !ready()) return 1;
  std::lock_guard lock(mutex_);
  return exit_requests_.empty() ? 0 : exit_requests_.front();
}

// Every status is recorded, but only the first request fires the exit notice and counts it. The
// notice runs after the lock is released.
void FakeShell::exit(int status) {
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(status);
    if (exit_requests_.size() == 1) {
      notice = hooks_.exit_notice;
      ++exit_notices_;
    }
  }
  if (notice) notice();
}

// Labels are unique: a duplicate is refused and the existing window is left as it was. The map key
// is copied from the window's own options, since options has already been moved into it.
support::Status<Error> FakeShell::create_window(WindowOptions options) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(options.label)) return support::Err(Error("a window labelled " + options.label + " already exists"));
  Window window;
  window.url = resolve_page(options.url);
  window.options = std::move(options);
  std::string label = window.options.label;
  windows_.emplace(std::move(label), std::move(window));
  return support::Ok{};
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

// A missing window is reported before an armed navigation failure. A failed navigation leaves both
// the url and the navigation history untouched.
support::Status<Error> FakeShell::navigate(std::string_view label, std::string url) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return support::Err(no_window(label));
  if (navigation_failure_) return support::Err(*navigation_failure_);
  it->second.url = resolve_page(url);
  it->second.navigations.push_back(it->second.url);
  return support::Ok{};
}

// Clears minimized and counts the call even when the window was not minimized.
support::Status<Error> FakeShell::unminimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return support::Err(no_window(label));
  it->second.minimized = false;
  ++it->second.unminimized;
  return support::Ok{};
}

support::Status<Error> FakeShell::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return support::Err(no_window(label));
  ++it->second.shown;
  return support::Ok{};
}

support::Status<Error> FakeShell::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return support::Err(no_window(label));
  ++it->second.focused;
  return support::Ok{};
}

// The caller must hold mutex_, since this reads windows_ without locking. A missing window is
// reported ahead of an armed cookie failure.
std::optional<Error> FakeShell::cookie_refusal(std::string_view label) const {
  if (windows_.find(label) == windows_.end()) return no_window(label);
  return cookie_failure_;
}

// Answers done synchronously, after the lock is released. Expired cookies (expires at or before
// now) are skipped and secure ones are returned only for https. Each returned copy has its domain
// passed through shell_cookie_domain. A URL that split cannot parse is an error.
void FakeShell::cookies(std::string_view label, std::string url, CookiesDone done) {
  support::Result<std::vector<Cookie>, Error> result = std::vector<Cookie>{};
  {
    std::lock_guard lock(mutex_);
    auto target = split(url);
    if (auto refused = cookie_refusal(label)) {
      result = support::Err(*std::move(refused));
    } else if (!target) {
      result = support::Err(Error("not a URL: " + url));
    } else {
      auto now = std::chrono::system_clock::now();
      for (const auto& cookie : jar_) {
        if (cookie.expires && *cookie.expires <= now) continue;
        if (cookie.secure && target->scheme != "https") continue;
        if (!domain_matches(cookie, target->host) || !path_matches(cookie.path, target->path)) continue;
        result->push_back(cookie);
        result->back().domain = shell_cookie_domain(cookie.domain);
      }
    }
  }
  if (done) done(std::move(result));
}

// Cookies written through the shell become session cookies: expires and max_age are cleared, so
// the expiry check in cookies never drops them.
void FakeShell::set_cookie(std::string_view label, Cookie cookie, Done done) {
  support::Status<Error> result = support::Ok{};
  {
    std::lock_guard lock(mutex_);
    if (auto refused = cookie_refusal(label)) {
      result = support::Err(*std::move(refused));
    } else {
      cookie.expires.reset();
      cookie.max_age.reset();
      cookie.domain = store_cookie_domain(cookie.domain);
      std::erase_if(jar_, [&](const Cookie& held) { return same_key(held, cookie); });
      jar_.push_back(std::move(cookie));
    }
  }
  if (done) done(std::move(result));
}

// Converts the domain with store_cookie_domain as set_cookie does, so same_key compares it against
// the stored form.
void FakeShell::delete_cookie(std::string_view label, Cookie cookie, Done done) {
  support::Status<Error> result = support::Ok{};
  {
    std::lock_guard lock(mutex_);
    if (auto refused = cookie_refusal(label)) {
      result = support::Err(*std::move(refused));
    } else {
      cookie.domain = store_cookie_domain(cookie.domain);
      // As the GTK shell: deleting what the store does not hold is a failure, not a success.
      if (std::erase_if(jar_, [&](const Cookie& held) { return same_key(held, cookie); }) == 0) {
        result = support::Err(Error("no cookie " + cookie.name + " for " + cookie.domain + cookie.path));
      }
    }
  }
  if (done) done(std::move(result));
}

// Records the box and answers with the next queued answer. With none queued, the answer is false.
void FakeShell::message(MessageBox box, std::function<void(bool)> done) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(box));
    if (!message_answers_.empty()) {
      accepted = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  if (done) done(accepted);
}

// Records the request and answers with the next queued folder, or nullopt when the queue is empty.
// A queued nullopt is consumed like any other answer.
void FakeShell::pick_folder(FolderPick pick, std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    picks_.push_back(std::move(pick));
    if (!folder_answers_.empty()) {
      folder = folder_answers_.front();
      folder_answers_.pop_front();
    }
  }
  if (done) done(std::move(folder));
}

// An explicit setting wins even when it is nullopt. Only when it was never set does this fall back
// to Downloads under the home directory, or to nullopt when there is no home.
std::optional<std::filesystem::path> FakeShell::download_folder() const {
  {
    std::lock_guard lock(mutex_);
    if (download_folder_set_) return download_folder_;
  }
  if (auto home = support::paths::home()) return *home / "Downloads";
  return std::nullopt;
}

void FakeShell::set_download_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  download_folder_set_ = true;
  download_folder_ = std::move(folder);
}

Menu FakeShell::default_menu() const { return shell::default_menu("Larkmoor"); }

support::Status<Error> FakeShell::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  return support::Ok{};
}

void FakeShell::on_menu(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

// ---- inspection

std::optional<FakeShell::Window> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

int FakeShell::exit_notices() const {
  std::lock_guard lock(mutex_);
  return exit_notices_;
}

std::vector<MessageBox> FakeShell::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FolderPick> FakeShell::folder_picks() const {
  std::lock_guard lock(mutex_);
  return picks_;
}

std::optional<Menu> FakeShell::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<Cookie> FakeShell::jar() const {
  std::lock_guard lock(mutex_);
  return jar_;
}

// ---- scripting

void FakeShell::set_hooks(RunHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void FakeShell::queue_message_answer(bool accepted) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(accepted);
}

void FakeShell::queue_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(folder));
}

// Unlike set_cookie, keeps domain, expires and max_age as given, so expired or persistent cookies
// can be seeded directly.
void FakeShell::put_cookie(Cookie cookie) {
  std::lock_guard lock(mutex_);
  std::erase_if(jar_, [&](const Cookie& held) { return same_key(held, cookie); });
  jar_.push_back(std::move(cookie));
}

// nullopt disarms the failure. While it is armed, every cookie call on an existing window fails
// with it.
void FakeShell::fail_cookies(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  cookie_failure_ = std::move(error);
}

void FakeShell::fail_navigation(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  navigation_failure_ = std::move(error);
}

void FakeShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void FakeShell::minimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}

// ---- playing the web view

std::optional<WindowHandlers> FakeShell::handlers_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.options.handlers;
}

// Without a navigation handler the answer is Go. MainFrame calls main_frame when one is set and,
// like Stop, refuses the load. Only Go records url as the window's page, and unlike navigate it
// appends nothing to navigations.
bool FakeShell::fire_navigation(std::string_view label, const std::string& url) {
  auto handlers = handlers_of(label);
  if (!handlers) return false;
  const Navigation answer = handlers->navigation ? handlers->navigation(url) : Navigation::Go;
  if (answer == Navigation::MainFrame && handlers->main_frame) handlers->main_frame(url);
  if (answer != Navigation::Go) return false;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
  return true;
}

// The navigation handler is consulted first, but app pages never load in a subframe whatever it
// answers. Otherwise Go loads and Stop refuses, while MainFrame lets only http or https URLs load
// in the subframe. main_frame is never called here.
bool FakeShell::fire_subframe_navigation(std::string_view label, const std::string& url) {
  auto handlers = handlers_of(label);
  if (!handlers) return false;
  const Navigation answer = handlers->navigation ? handlers->navigation(url) : Navigation::Go;
  if (is_app_page(url)) return false;
  switch (answer) {
    case Navigation::Go: return true;
    case Navigation::Stop: return false;
    case Navigation::MainFrame: return url.starts_with("http:") || url.starts_with("https:");
  }
  return false;
}

// Passes the window's current url to process_ended, reading it after the handlers are copied. A
// window closed in between gives an empty url.
void FakeShell::fire_process_ended(std::string_view label) {
  auto handlers = handlers_of(label);
  if (!handlers || !handlers->process_ended) return;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) url = it->second.url;
  }
  handlers->process_ended(url);
}

void FakeShell::fire_new_window(std::string_view label, const std::string& url) {
  auto handlers = handlers_of(label);
  if (handlers && handlers->new_window) handlers->new_window(url);
}

// Reads the window's options and handlers under the lock in one step. A window opened from a
// subframe reaches new_window only when the new_windows option is not MainFrame. The return value
// tells whether the handler ran.
bool FakeShell::fire_subframe_new_window(std::string_view label, const std::string& url) {
  NewWindows whose = NewWindows::AnyFrame;
  WindowHandlers handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    whose = it->second.options.new_windows;
    handlers = it->second.options.handlers;
  }
  if (whose == NewWindows::MainFrame || !handlers.new_window) return false;
  handlers.new_window(url);
  return true;
}

void FakeShell::fire_page_load(std::string_view label, const std::string& url, LoadEvent event) {
  auto handlers = handlers_of(label);
  if (handlers && handlers->page_load) handlers->page_load(std::string(label), url, event);
}

// The download handler may change event in place. Its answer is returned, or false when there is
// no handler.
bool FakeShell::fire_download(std::string_view label, DownloadEvent& event) {
  auto handlers = handlers_of(label);
  if (!handlers || !handlers->download) return false;
  return handlers->download(event);
}

void FakeShell::choose_menu(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = menu_handler_;
  }
  if (handler) handler(id);
}

// command_boundary is checked before the hooks are read, so a refused page, frame or name never
// reaches any handler. Without a command handler, or when it reports Dispatch::Unknown, the reply
// refuses with the unknown-command text.
void FakeShell::call(std::string_view label, std::string page_url, std::string name, Json args,
                     std::function<void(Answer)> done, Frame frame) {
  if (auto refused = command_boundary(page_url, frame, name)) {
    if (done) done(Answer(support::Err(Rejection(*refused))));
    return;
  }
  CommandHandler commands;
  {
    std::lock_guard lock(mutex_);
    commands = hooks_.commands;
  }
  Reply reply(std::move(done));
  if (!commands) {
    reply.refuse(unknown_command_text(name));
    return;
  }
  Call call{name, std::move(args), std::string(label), std::move(page_url)};
  if (commands(std::move(call), reply) == Dispatch::Unknown) reply.refuse(unknown_command_text(name));
}

// Returns the answer only when the call replied before returning. A reply given later lands in the
// shared slot, which outlives this call, and the result here is nullopt. The shared mutex orders
// such a late write against the read below.
std::optional<Answer> FakeShell::call_now(std::string_view label, std::string page_url, std::string name, Json args,
                                         Frame frame) {
  auto slot = std::make_shared<std::optional<Answer>>();
  auto mutex = std::make_shared<std::mutex>();
  call(label, std::move(page_url), std::move(name), std::move(args), [slot, mutex](Answer answer) {
    std::lock_guard lock(*mutex);
    *slot = std::move(answer);
  }, frame);
  std::lock_guard lock(*mutex);
  return *slot;
}

}  // namespace shell
