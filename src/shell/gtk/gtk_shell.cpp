// The window shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main
// thread: operations called from elsewhere are queued onto the default main context. Signal
// handlers reach their window or the shell through a weak reference, never a raw pointer.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "gtk/gobject.hpp"
#include "shell/gtk.hpp"
#include "shell/pages.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace shell {
namespace gtk {
namespace {

constexpr std::string_view log_target = "shell";

// The whole answer for an address of the app's scheme that is not one of its pages.
constexpr std::string_view not_found_body = "Not Found\n";

// The command bridge lives in a script world of its own, which page scripts cannot reach or
// change: only there is the "ipc" message handler registered, and only there are the calling
// document's security origin (self.origin: "null" for an opaque document such as WebKit's error
// page or a sandboxed frame, whatever its address reads) and its place (the window's top-level
// document or a frame) read. A page talks to it through DOM events on its own document; the
// message the shell receives carries both, which the command boundary judges.
constexpr const char* bridge_world = "larkmoor-bridge";

constexpr const char* bridge_world_script = R"JS((function () {
  var ipc = window.webkit.messageHandlers.ipc;
  var answer = function (id, outcome) {
    document.dispatchEvent(new CustomEvent("larkmoor-answer", { detail: JSON.stringify({ id: id, outcome: outcome }) }));
  };
  document.addEventListener("larkmoor-call", function (event) {
    if (typeof event.detail !== "string") return;
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== "number") return;
    ipc.postMessage({ cmd: call.cmd, args: call.args, origin: String(self.origin), page: String(location.href),
                      top: window === window.top })
      .then(function (value) { answer(call.id, { ok: value }); },
            function (error) { answer(call.id, { err: error && error.message !== undefined ? String(error.message) : String(error) }); });
  });
})();)JS";

// For a window whose sub-frames may not ask for new windows: in a script world of its own, in the
// main frame, every iframe element gets a sandbox that allows all a frame may do but popups (and
// top navigation without a click), before the document it loads is made; a sandbox the page gave
// keeps its tokens but popups. The engine then refuses every new window asked for by such a frame
// or anything inside it, however it asks (window.open, a link or a form with a target), before the
// window hears of it; the main frame's own document is never sandboxed.
constexpr const char* frames_world = "larkmoor-frames";

constexpr const char* frames_world_script = R"JS((function () {
  var allowed = "allow-downloads allow-forms allow-modals allow-pointer-lock allow-same-origin allow-scripts " +
                "allow-storage-access-by-user-activation allow-top-navigation-by-user-activation";
  var popups = function (token) { return /^allow-popups/i.test(token); };
  var contain = function (frame) {
    var given = frame.getAttribute("sandbox");
    if (given === null) {
      frame.setAttribute("sandbox", allowed);
      return;
    }
    var tokens = given.split(/[\t\n\f\r ]+/);
    if (tokens.some(popups)) frame.setAttribute("sandbox", tokens.filter(function (t) { return t !== "" && !popups(t); }).join(" "));
  };
  var look = function (node) {
    if (node instanceof HTMLIFrameElement) contain(node);
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    var inner = node.getElementsByTagName("iframe");
    for (var i = 0; i < inner.length; i++) contain(inner[i]);
  };
  // Delivered at the end of the task that added or changed the frame, long before the document it
  // loads arrives.
  new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (record.type === "attributes") {
        if (record.target instanceof HTMLIFrameElement) contain(record.target);
      } else {
        record.addedNodes.forEach(look);
      }
    });
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["sandbox"] });
})();)JS";

// The page's side: window.webkit.messageHandlers.ipc.postMessage({cmd, args}) returns a promise
// that resolves with the answer's JSON text or rejects with an Error; alert and confirm call the
// dialog facility's message command, which the command boundary refuses on every page, so an
// alert shows nothing and a confirm's promise is rejected.
constexpr const char* page_bridge_script = R"JS((function () {
  var next = 0;
  var waiting = new Map();
  document.addEventListener("larkmoor-answer", function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var pending = answer && waiting.get(answer.id);
    if (!pending) return;
    waiting.delete(answer.id);
    if (Object.prototype.hasOwnProperty.call(answer.outcome, "ok")) pending.resolve(answer.outcome.ok);
    else pending.reject(new Error(answer.outcome.err));
  });
  var postMessage = function (message) {
    return new Promise(function (resolve, reject) {
      var id = ++next;
      var detail;
      try {
        detail = JSON.stringify({ id: id, cmd: message && message.cmd, args: message && message.args });
      } catch (e) {
        reject(new Error("the message is not a command call"));
        return;
      }
      waiting.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("larkmoor-call", { detail: detail }));
    });
  };
  var ipc = Object.freeze({ postMessage: postMessage });
  Object.defineProperty(window, "webkit", { value: Object.freeze({ messageHandlers: Object.freeze({ ipc: ipc }) }) });
  var call = function (cmd, message) { return postMessage({ cmd: cmd, args: { message: String(message) } }); };
  window.alert = function (message) { call("plugin:dialog|message", message).catch(function () {}); };
  window.confirm = function (message) { return call("plugin:dialog|message", message); };
})();)JS";

// Queues `work` onto the main thread's default context.
void post(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Connects a signal whose handler receives a heap copy of `target` (a weak reference), freed with
// the connection.
template <typename Target, typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, Target target) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), new Target(std::move(target)),
                        [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags{});
}

template <typename Target>
auto lock(gpointer data) {
  return static_cast<Target*>(data)->lock();
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool http_like(std::string_view url) {
  auto lower_prefix = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && g_ascii_strncasecmp(url.data(), prefix.data(), prefix.size()) == 0;
  };
  return lower_prefix("http:") || lower_prefix("https:");
}

// An address without its fragment: the part a request is made for.
std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

// A content-blocker rule that stops the main frame's document request for exactly `url` (any
// fragment), and nothing in sub-frames. Every character but letters and digits is escaped, so the
// address is matched literally.
Json held_rule(const std::string& url) {
  std::string pattern = "^";
  for (char c : url) {
    if (!g_ascii_isalnum(c)) pattern += '\\';
    pattern += c;
  }
  pattern += "(#.*)?$";
  return Json{{"trigger", {{"url-filter", pattern}, {"url-filter-is-case-sensitive", true},
                           {"load-context", Json::array({"top-frame"})}, {"resource-type", Json::array({"document"})}}},
              {"action", {{"type", "block"}}}};
}

// How many addresses a window keeps for the main frame at once; the oldest goes first.
constexpr std::size_t held_limit = 16;

std::string no_window(std::string_view label) {
  std::string text = "no window labelled ";
  text += label;
  return text;
}

void unref_script_reply(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
using script_reply_ptr = handle<WebKitScriptMessageReply, unref_script_reply>;

void free_soup_cookie(SoupCookie* cookie) { soup_cookie_free(cookie); }
using soup_cookie_ptr = handle<SoupCookie, free_soup_cookie>;

Cookie from_soup(SoupCookie* c) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(c);
  cookie.value = soup_cookie_get_value(c);
  cookie.domain = shell_cookie_domain(soup_cookie_get_domain(c));
  cookie.path = soup_cookie_get_path(c);
  cookie.secure = soup_cookie_get_secure(c) != FALSE;
  cookie.http_only = soup_cookie_get_http_only(c) != FALSE;
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_NONE: cookie.same_site = SameSite::None; break;
    case SOUP_SAME_SITE_POLICY_LAX: cookie.same_site = SameSite::Lax; break;
    case SOUP_SAME_SITE_POLICY_STRICT: cookie.same_site = SameSite::Strict; break;
  }
  if (GDateTime* expires = soup_cookie_get_expires(c)) {
    cookie.expires = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(g_date_time_to_unix(expires)));
  }
  return cookie;
}

soup_cookie_ptr to_soup(const Cookie& cookie, bool keep_expiry) {
  // The store matches an IPv6 host bare: a bracketed domain would never be sent.
  const std::string domain = store_cookie_domain(cookie.domain);
  soup_cookie_ptr c(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(),
                                    cookie.path.empty() ? "/" : cookie.path.c_str(), -1));
  soup_cookie_set_secure(c.get(), cookie.secure);
  soup_cookie_set_http_only(c.get(), cookie.http_only);
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case SameSite::None: soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_NONE); break;
      case SameSite::Lax: soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_LAX); break;
      case SameSite::Strict: soup_cookie_set_same_site_policy(c.get(), SOUP_SAME_SITE_POLICY_STRICT); break;
    }
  }
  if (keep_expiry && cookie.expires) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cookie.expires->time_since_epoch()).count();
    date_time_ptr when(g_date_time_new_from_unix_utc(seconds));
    if (when) soup_cookie_set_expires(c.get(), when.get());
  }
  return c;
}

}  // namespace

class GtkShell;

// A folder the shell made for itself in the temporary folder, removed with the shell.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

// The addresses a window's navigation hook answered MainFrame for. The web view cannot say which
// frame a navigation is for, so such an address is let go everywhere, and a content-blocker rule
// stops it in the main frame only, before its request is made; the main frame then reports the
// blocked load as failed, and that failure is the main frame's navigation. Addresses that the web
// view refuses to load in any frame (mailto:, tel:) need no rule: their failure reaches the
// window only from the main frame.
struct Held {
  std::deque<std::string> urls;     // answered MainFrame, their main-frame fate still open; oldest first
  std::set<std::string> installed;  // http(s) addresses, without fragment, that the window's rule stops now
  bool compiling = false;
  // Decisions that wait for the rule to stop (blocked) or let through (not blocked) an address.
  struct Waiting {
    g_object_ptr<WebKitPolicyDecision> decision;
    std::string url;
    bool blocked;
  };
  std::vector<Waiting> waiting;

  std::set<std::string> wanted() const {
    std::set<std::string> out;
    for (const auto& url : urls) {
      if (http_like(url)) out.insert(without_fragment(url));
    }
    return out;
  }
  bool holds(std::string_view url) const { return std::find(urls.begin(), urls.end(), url) != urls.end(); }
  void forget(std::string_view url) { std::erase(urls, url); }
};

// One window: its GTK widgets (owned by GTK from creation to the "destroy" signal) and hooks.
struct Window {
  std::string label;
  WindowHandlers handlers;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  WebKitWebView* view = nullptr;
  g_object_ptr<WebKitUserContentManager> content;
  Held held;
  std::weak_ptr<GtkShell> shell;
};

using WeakWindow = std::weak_ptr<Window>;

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(Config config, g_object_ptr<WebKitWebsiteDataManager> data, g_object_ptr<WebKitWebContext> context,
           ScratchFolder scratch, g_object_ptr<WebKitUserContentFilterStore> filters)
      : config_(std::move(config)), data_(std::move(data)), context_(std::move(context)), scratch_(std::move(scratch)),
        filters_(std::move(filters)),
        main_thread_(std::this_thread::get_id()) {}

  ~GtkShell() override {
    // Windows left at the end belong to a shell that is going away (tests); the process's own
    // shell lives until the process ends.
    if (std::this_thread::get_id() == main_thread_) {
      auto windows = windows_;
      for (auto& [label, window] : windows) {
        if (window->window != nullptr) gtk_widget_destroy(window->window);
      }
    }
  }

  // Hooks into the web context that need a weak reference to the finished shell.
  void start() {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    webkit_web_context_register_uri_scheme(
        context_.get(), std::string(app_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          if (auto self = lock<std::weak_ptr<GtkShell>>(data)) {
            self->serve(request);
          } else {
            error_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the app is closing"));
            webkit_uri_scheme_request_finish_error(request, error.get());
          }
        },
        new std::weak_ptr<GtkShell>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<GtkShell>*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

    connect(context_.get(), "download-started",
            +[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
              if (auto self = lock<std::weak_ptr<GtkShell>>(data)) self->download_started(download);
            },
            weak);
  }

  // ---- the event loop

  int run(RunHooks hooks) override {
    hooks_ = std::move(hooks);
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::weak_ptr<GtkShell> weak = weak_from_this();
    post([weak] {
      auto self = weak.lock();
      if (!self || self->exiting_) return;
      if (self->hooks_.ready) {
        if (auto started = self->hooks_.ready(); !started) {
          self->exiting_ = true;
          self->status_ = 1;
          if (self->loop_ != nullptr) g_main_loop_quit(self->loop_);
        }
      }
    });
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return status_;
  }

  void exit(int status) override {
    on_main([status](GtkShell& self) { self.finish(status); });
  }

  // ---- windows

  support::Status<Error> create_window(WindowOptions options) override {
    {
      std::lock_guard lock(labels_mutex_);
      if (!labels_.insert(options.label).second) return support::Err(Error("a window labelled " + options.label + " already exists"));
    }
    if (std::this_thread::get_id() == main_thread_) {
      build(std::move(options));
    } else {
      on_main([options = std::move(options)](GtkShell& self) mutable { self.build(std::move(options)); });
    }
    return support::Ok{};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.find(label) != labels_.end();
  }

  support::Status<Error> navigate(std::string_view label, std::string url) override {
    navigations_.fetch_add(1);
    return with_window(label, [url = resolve_page(url)](Window& window) {
      webkit_web_view_load_uri(window.view, url.c_str());
    });
  }

  support::Status<Error> unminimize(std::string_view label) override {
    return with_window(label, [](Window& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
  }

  support::Status<Error> show(std::string_view label) override {
    return with_window(label, [](Window& window) { gtk_widget_show(window.window); });
  }

  support::Status<Error> focus(std::string_view label) override {
    return with_window(label, [](Window& window) {
      gtk_window_present(GTK_WINDOW(window.window));
      gtk_widget_grab_focus(GTK_WIDGET(window.view));
    });
  }

  // ---- cookies

  void cookies(std::string_view label, std::string url, CookiesDone done) override {
    if (!has_window(label)) return fail_later(std::move(done), no_window(label));
    on_main([url = std::move(url), done = std::move(done)](GtkShell& self) mutable {
      auto* holder = new CookiesDone(std::move(done));
      webkit_cookie_manager_get_cookies(
          self.cookie_manager(), url.c_str(), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CookiesDone> done_here(static_cast<CookiesDone*>(data));
            error_ptr error;
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
            if (error) {
              if (*done_here) (*done_here)(support::Err(Error(error->message)));
              return;
            }
            std::vector<Cookie> out;
            for (GList* item = list; item != nullptr; item = item->next) out.push_back(from_soup(static_cast<SoupCookie*>(item->data)));
            g_list_free_full(list, [](gpointer c) { soup_cookie_free(static_cast<SoupCookie*>(c)); });
            if (*done_here) (*done_here)(std::move(out));
          },
          holder);
    });
  }

  void set_cookie(std::string_view label, Cookie cookie, Done done) override {
    if (!has_window(label)) return fail_later(std::move(done), no_window(label));
    on_main([cookie = std::move(cookie), done = std::move(done)](GtkShell& self) mutable {
      // No expiry: the cookie store keeps it in memory only, and it ends with the app.
      auto soup = to_soup(cookie, false);
      webkit_cookie_manager_add_cookie(self.cookie_manager(), soup.get(), nullptr, added_cookie,
                                       new Done(std::move(done)));
    });
  }

  void delete_cookie(std::string_view label, Cookie cookie, Done done) override {
    if (!has_window(label)) return fail_later(std::move(done), no_window(label));
    on_main([cookie = std::move(cookie), done = std::move(done)](GtkShell& self) mutable {
      // The store deletes only a cookie equal to one it holds, value included: look up the
      // cookies for the cookie's host and path (over https, so secure ones are listed too) and
      // delete each one with the cookie's name, domain and path.
      std::string host = store_cookie_domain(cookie.domain);
      if (!host.empty() && host.front() == '.') host.erase(0, 1);
      std::string url = "https://" + shell_cookie_domain(host) + (cookie.path.empty() ? "/" : cookie.path);
      auto* job = new DeleteJob{g_object_ptr<WebKitCookieManager>::ref(self.cookie_manager()), std::move(cookie), std::move(done)};
      webkit_cookie_manager_get_cookies(job->manager.get(), url.c_str(), nullptr, delete_matching, job);
    });
  }

  // ---- dialogs

  void message(MessageBox box, std::function<void(bool)> done) override {
    on_main([box = std::move(box), done = std::move(done)](GtkShell& self) mutable {
      GtkMessageType type = GTK_MESSAGE_INFO;
      if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
      if (box.kind == MessageKind::Failure) type = GTK_MESSAGE_ERROR;
      GtkButtonsType buttons = GTK_BUTTONS_OK;
      if (box.buttons == MessageButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
      if (box.buttons == MessageButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
      GtkWindow* parent = self.parent_of(box.parent);
      GtkWidget* dialog = gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                                 type, buttons, "%s", box.text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), box.buttons == MessageButtons::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
      using Answer = std::function<void(bool)>;
      g_signal_connect_data(dialog, "response",
                            reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer data) {
                              Answer answer = *static_cast<Answer*>(data);
                              gtk_widget_destroy(GTK_WIDGET(d));
                              if (answer) answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                            }),
                            new Answer(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                            GConnectFlags{});
      gtk_widget_show(dialog);
    });
  }

  void pick_folder(FolderPick pick, std::function<void(std::optional<std::filesystem::path>)> done) override {
    on_main([pick = std::move(pick), done = std::move(done)](GtkShell& self) mutable {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(pick.title.c_str(), self.parent_of(pick.parent),
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
                                                      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      if (auto home = support::paths::home()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), home->c_str());
      using Answer = std::function<void(std::optional<std::filesystem::path>)>;
      g_signal_connect_data(dialog, "response",
                            reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer data) {
                              Answer answer = *static_cast<Answer*>(data);
                              std::optional<std::filesystem::path> folder;
                              if (response == GTK_RESPONSE_ACCEPT) {
                                gchar_ptr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                                if (name) folder = std::filesystem::path(name.get());
                              }
                              gtk_widget_destroy(GTK_WIDGET(d));
                              if (answer) answer(std::move(folder));
                            }),
                            new Answer(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                            GConnectFlags{});
      gtk_widget_show(dialog);
    });
  }

  // ---- per-user folders

  std::optional<std::filesystem::path> download_folder() const override {
    auto home = support::paths::home();
    if (!home) return std::nullopt;
    // GLib reads the desktop's user-dirs.dirs (and caches it for the process).
    if (const gchar* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); named != nullptr && *named != '\0')
      return std::filesystem::path(named);
    return *home / "Downloads";
  }

  // ---- the menu

  Menu default_menu() const override { return shell::default_menu(config_.product_name); }

  support::Status<Error> set_menu(Menu menu) override {
    on_main([menu = std::move(menu)](GtkShell& self) mutable {
      self.menu_ = std::move(menu);
      for (auto& [label, window] : self.windows_) self.attach_menu(window);
    });
    return support::Ok{};
  }

  void on_menu(std::function<void(const std::string&)> handler) override {
    on_main([handler = std::move(handler)](GtkShell& self) mutable { self.menu_handler_ = std::move(handler); });
  }

 private:
  // Runs `work` on the main thread with the shell, when the shell still exists then.
  void on_main(std::function<void(GtkShell&)> work) {
    post([weak = weak_from_this(), work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    });
  }

  support::Status<Error> with_window(std::string_view label, std::function<void(Window&)> work) {
    if (!has_window(label)) return support::Err(no_window(label));
    on_main([label = std::string(label), work = std::move(work)](GtkShell& self) {
      // The window may have closed, or not be built yet when its creation is queued behind us.
      if (auto window = self.find(label); window && window->view != nullptr) work(*window);
    });
    return support::Ok{};
  }

  // Answers on the main thread, as every completion does; dropped with the shell.
  template <typename Done>
  void fail_later(Done done, Error error) {
    if (!done) return;
    on_main([done = std::move(done), error = std::move(error)](GtkShell&) { done(support::Err(error)); });
  }

  struct DeleteJob {
    g_object_ptr<WebKitCookieManager> manager;
    Cookie cookie;
    Done done;
    int pending = 0;
    int found = 0;
    std::optional<Error> error;
  };

  static void delete_matching(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<DeleteJob*>(data);
    error_ptr error;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
    if (error) job->error = Error(error->message);
    job->pending = 1;  // held until every deletion below has been started
    for (GList* item = list; item != nullptr; item = item->next) {
      auto* held = static_cast<SoupCookie*>(item->data);
      Cookie found = from_soup(held);
      if (found.name != job->cookie.name || found.path != job->cookie.path ||
          g_ascii_strcasecmp(store_cookie_domain(found.domain).c_str(), store_cookie_domain(job->cookie.domain).c_str()) != 0) {
        continue;
      }
      ++job->found;
      ++job->pending;
      webkit_cookie_manager_delete_cookie(job->manager.get(), held, nullptr, deleted_one, job);
    }
    g_list_free_full(list, [](gpointer c) { soup_cookie_free(static_cast<SoupCookie*>(c)); });
    // A lookup that found nothing removed nothing: that is no success.
    if (job->found == 0 && !job->error) {
      job->error = Error("no cookie " + job->cookie.name + " for " + job->cookie.domain + job->cookie.path);
    }
    settle(job);
  }

  static void deleted_one(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<DeleteJob*>(data);
    error_ptr error;
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out()) && error && !job->error) {
      job->error = Error(error->message);
    }
    settle(job);
  }

  static void settle(DeleteJob* job) {
    if (--job->pending > 0) return;
    std::unique_ptr<DeleteJob> owned(job);
    if (!owned->done) return;
    if (owned->error) {
      owned->done(support::Err(*owned->error));
    } else {
      owned->done(support::Ok{});
    }
  }

  static void added_cookie(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    error_ptr error;
    gboolean ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out());
    if (!*done) return;
    if (!ok || error) {
      (*done)(support::Err(Error(error ? error->message : "the cookie store refused the cookie")));
    } else {
      (*done)(support::Ok{});
    }
  }

  WebKitCookieManager* cookie_manager() { return webkit_website_data_manager_get_cookie_manager(data_.get()); }

  std::shared_ptr<Window> find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::shared_ptr<Window> find_view(WebKitWebView* view) const {
    for (const auto& [label, window] : windows_) {
      if (window->view == view) return window;
    }
    return nullptr;
  }

  GtkWindow* parent_of(const std::optional<std::string>& label) const {
    if (!label) return nullptr;
    auto window = find(*label);
    return window && window->window != nullptr ? GTK_WINDOW(window->window) : nullptr;
  }

  void finish(int status) {
    if (exiting_) return;
    exiting_ = true;
    status_ = status;
    if (hooks_.exit_notice) hooks_.exit_notice();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  // ---- building a window

  void build(WindowOptions options) {
    auto window = std::make_shared<Window>();
    window->label = options.label;
    window->handlers = std::move(options.handlers);
    window->shell = weak_from_this();
    WeakWindow weak = window;

    g_object_ptr<WebKitUserContentManager> content = g_object_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Every frame gets the bridge; each call is judged by the origin of the document that made it.
    WebKitUserScript* bridge = webkit_user_script_new_for_world(bridge_world_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
                                                                nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), bridge);
    webkit_user_script_unref(bridge);
    WebKitUserScript* page_side = webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), page_side);
    webkit_user_script_unref(page_side);
    if (options.new_windows == NewWindows::MainFrame) {
      WebKitUserScript* frames = webkit_user_script_new_for_world(frames_world_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, frames_world,
                                                                  nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), frames);
      webkit_user_script_unref(frames);
    }
    if (options.init_script) {
      WebKitUserScript* init = webkit_user_script_new(options.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), init);
      webkit_user_script_unref(init);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "ipc", bridge_world);
    connect(content.get(), "script-message-with-reply-received::ipc",
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
              auto target = lock<WeakWindow>(data);
              auto self = target ? target->shell.lock() : nullptr;
              if (!self) {
                webkit_script_message_reply_return_error_message(reply, "the window is closing");
                return TRUE;
              }
              self->command(*target, value, reply);
              return TRUE;
            },
            weak);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                              content.get(), nullptr));
    window->view = view;
    window->content = content;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // window.open reaches the new-window hook, which decides; the shell itself never opens one.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    connect(view, "decide-policy",
            +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
              auto target = lock<WeakWindow>(data);
              auto self = target ? target->shell.lock() : nullptr;
              if (!self) return FALSE;
              return self->decide(target, decision, type) ? TRUE : FALSE;
            },
            weak);
    // Only the main frame's failures reach the view's load-failed signal.
    connect(view, "load-failed",
            +[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
              auto target = lock<WeakWindow>(data);
              auto self = target ? target->shell.lock() : nullptr;
              if (!self) return FALSE;
              return self->main_frame_failed(target, uri != nullptr ? uri : "", error) ? TRUE : FALSE;
            },
            weak);
    connect(view, "load-changed",
            +[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
              auto target = lock<WeakWindow>(data);
              if (!target) return;
              const gchar* uri = webkit_web_view_get_uri(v);
              std::string url = uri != nullptr ? uri : "";
              if (event == WEBKIT_LOAD_COMMITTED) {
                if (target->handlers.page_load) target->handlers.page_load(target->label, url, LoadEvent::Started);
              } else if (event == WEBKIT_LOAD_FINISHED) {
                if (target->handlers.page_load) target->handlers.page_load(target->label, url, LoadEvent::Finished);
              }
            },
            weak);
    connect(view, "script-dialog",
            +[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
              // Pages get no native dialogs: the injected alert and confirm go through the command
              // boundary; anything that still reaches here is answered without showing a dialog.
              switch (webkit_script_dialog_get_dialog_type(dialog)) {
                case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
                case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
                default: break;
              }
              return TRUE;
            },
            weak);
    // window.open asks for a view here without a policy decision first; links with a target get
    // a NEW_WINDOW_ACTION decision (above) and never come here, since that decision ignores them.
    connect(view, "create",
            +[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
              auto target = lock<WeakWindow>(data);
              if (target && target->handlers.new_window) {
                const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                target->handlers.new_window(uri != nullptr ? uri : "");
              }
              return nullptr;
            },
            weak);
    connect(view, "web-process-terminated",
            +[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
              auto target = lock<WeakWindow>(data);
              const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "crashed"
                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                                   : "ended";
              support::log::warn(log_target, "the web view's process ended",
                                 {{"window", target ? target->label : std::string()}, {"reason", why}});
              // The shell itself never ends a web process; any end leaves the window blank.
              if (!target || !target->handlers.process_ended) return;
              const gchar* uri = webkit_web_view_get_uri(v);
              target->handlers.process_ended(uri != nullptr ? uri : "");
            },
            weak);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), options.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window->window), window->label.c_str());
    window->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window->window), window->accels);
    g_object_unref(window->accels);  // the window holds it
    window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window->window), window->box);
    gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(view), TRUE, TRUE, 0);
    attach_menu(window);

    int menu_height = 0;
    if (window->menubar != nullptr) gtk_widget_get_preferred_height(window->menubar, nullptr, &menu_height);
    if (options.min_size) gtk_widget_set_size_request(GTK_WIDGET(view), options.min_size->width, options.min_size->height);
    gtk_window_set_default_size(GTK_WINDOW(window->window), options.size.width, options.size.height + menu_height);

    connect(window->window, "destroy",
            +[](GtkWidget*, gpointer data) {
              auto target = lock<WeakWindow>(data);
              if (!target) return;
              target->window = nullptr;
              target->view = nullptr;
              if (auto self = target->shell.lock()) self->window_gone(target->label);
            },
            weak);

    windows_[window->label] = window;
    gtk_widget_show_all(window->window);
    webkit_web_view_load_uri(view, resolve_page(options.url).c_str());
  }

  void window_gone(const std::string& label) {
    windows_.erase(label);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.erase(label);
    }
    // Closing the last window ends the app, through the same exit as a request would.
    if (windows_.empty() && !exiting_) finish(0);
  }

  // ---- policies

  bool decide(const std::shared_ptr<Window>& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string url = uri != nullptr ? uri : "";
      const Navigation answer = window->handlers.navigation ? window->handlers.navigation(url) : Navigation::Go;
      if (answer == Navigation::Stop) {
        webkit_policy_decision_ignore(decision);
        return true;
      }
      Held& held = window->held;
      const bool blocked = answer == Navigation::MainFrame;
      if (blocked) {
        held.forget(url);
        held.urls.push_back(url);
        if (held.urls.size() > held_limit) held.urls.pop_front();
      } else {
        held.forget(url);
      }
      // Only an http(s) address needs the rule; anything else fails in the main frame by itself.
      const std::string key = without_fragment(url);
      if (!http_like(url) || held.installed.contains(key) == blocked) {
        webkit_policy_decision_use(decision);
        return true;
      }
      held.waiting.push_back({g_object_ptr<WebKitPolicyDecision>::ref(decision), key, blocked});
      update_rule(window);
      return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (window->handlers.new_window) window->handlers.new_window(uri != nullptr ? uri : "");
      return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The app's own pages show only as a window's top-level document, never inside another page.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response) && uri != nullptr && is_app_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return true;
      }
    }
    return false;  // other responses: the web view's own decision (show, or download what it cannot show)
  }

  // The main frame did not load `uri`. True: the failure is handled (no error page).
  bool main_frame_failed(const std::shared_ptr<Window>& window, const std::string& uri, GError* error) {
    if (window->held.holds(uri)) {
      window->held.forget(uri);
      update_rule(window);
      if (window->handlers.main_frame) window->handlers.main_frame(uri);
      return true;
    }
    // Another load took its place, or it became a download: nothing failed.
    if (error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                             g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))) {
      return false;
    }
    if (!window->handlers.page_load) return false;
    // When the hook sends the window elsewhere, the web view's error page must not follow (and
    // replace that load); otherwise the error page shows what went wrong.
    const auto before = navigations_.load();
    window->handlers.page_load(window->label, uri, LoadEvent::Failed);
    return navigations_.load() != before;
  }

  // Brings the window's content-blocker rule in line with its held addresses, then answers the
  // decisions that waited for it. One compilation at a time; a change made meanwhile is compiled
  // next.
  void update_rule(const std::shared_ptr<Window>& window) {
    Held& held = window->held;
    if (held.compiling) return;
    const auto wanted = held.wanted();
    if (wanted == held.installed) return release(held);
    if (wanted.empty() || !filters_) {
      webkit_user_content_manager_remove_all_filters(window->content.get());
      held.installed.clear();
      // Without a place to compile the rule, nothing held may load anywhere.
      if (!wanted.empty()) refuse_waiting(held);
      return release(held);
    }
    Json rules = Json::array();
    for (const auto& url : wanted) rules.push_back(held_rule(url));
    const std::string text = rules.dump();
    auto bytes = g_bytes_new(text.data(), text.size());
    held.compiling = true;
    struct Compiling {
      WeakWindow window;
      std::set<std::string> rule;
    };
    const std::string identifier = "held-" + window->label;
    webkit_user_content_filter_store_save(
        filters_.get(), identifier.c_str(), bytes, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Compiling> job(static_cast<Compiling*>(data));
          error_ptr error;
          WebKitUserContentFilter* filter =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, error.out());
          auto target = job->window.lock();
          auto self = target ? target->shell.lock() : nullptr;
          if (!self || target->view == nullptr) {
            if (filter != nullptr) webkit_user_content_filter_unref(filter);
            return;
          }
          Held& state = target->held;
          state.compiling = false;
          if (filter == nullptr) {
            support::log::warn(log_target, "the main frame's rule did not compile",
                               {{"err", error ? error->message : "unknown error"}});
            refuse_waiting(state);
          } else {
            webkit_user_content_manager_remove_all_filters(target->content.get());
            webkit_user_content_manager_add_filter(target->content.get(), filter);
            webkit_user_content_filter_unref(filter);
            state.installed = std::move(job->rule);
          }
          self->update_rule(target);
        },
        new Compiling{window, wanted});
    g_bytes_unref(bytes);
  }

  // Answers every waiting decision whose address the installed rule treats as it needs.
  static void release(Held& held) {
    std::vector<Held::Waiting> still;
    for (auto& w : held.waiting) {
      if (held.installed.contains(w.url) == w.blocked) {
        webkit_policy_decision_use(w.decision.get());
      } else {
        still.push_back(std::move(w));
      }
    }
    held.waiting = std::move(still);
  }

  // A rule that cannot be made: what waits to be held in the main frame loads nowhere.
  static void refuse_waiting(Held& held) {
    std::vector<Held::Waiting> still;
    for (auto& w : held.waiting) {
      if (w.blocked) {
        webkit_policy_decision_ignore(w.decision.get());
      } else {
        still.push_back(std::move(w));
      }
    }
    held.waiting = std::move(still);
  }

  // ---- downloads

  static constexpr const char* refused_key = "larkmoor-refused";
  static constexpr const char* failed_key = "larkmoor-failed";

  void download_started(WebKitDownload* download) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    connect(download, "decide-destination",
            +[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
              auto self = lock<std::weak_ptr<GtkShell>>(data);
              if (!self || !self->decide_destination(d, suggested != nullptr ? suggested : "")) {
                g_object_set_data(G_OBJECT(d), refused_key, GINT_TO_POINTER(1));
                webkit_download_cancel(d);
              }
              return TRUE;
            },
            weak);
    connect(download, "failed",
            +[](WebKitDownload* d, GError*, gpointer) { g_object_set_data(G_OBJECT(d), failed_key, GINT_TO_POINTER(1)); }, weak);
    connect(download, "finished",
            +[](WebKitDownload* d, gpointer data) {
              auto self = lock<std::weak_ptr<GtkShell>>(data);
              if (!self || g_object_get_data(G_OBJECT(d), refused_key) != nullptr) return;
              auto window = self->find_view(webkit_download_get_web_view(d));
              if (!window || !window->handlers.download) return;
              const gchar* destination = webkit_download_get_destination(d);
              DownloadEvent event = DownloadFinished{download_url(d), destination != nullptr ? destination : "",
                                                     g_object_get_data(G_OBJECT(d), failed_key) == nullptr};
              window->handlers.download(event);
            },
            weak);
  }

  static std::string download_url(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
  }

  bool decide_destination(WebKitDownload* download, std::string_view suggested) {
    auto window = find_view(webkit_download_get_web_view(download));
    if (!window || !window->handlers.download) return false;
    std::filesystem::path proposed;
    if (!suggested.empty()) {
      auto folder = download_folder();
      proposed = folder ? *folder / std::string(suggested) : std::filesystem::path(std::string(suggested));
    }
    DownloadEvent event = DownloadRequested{download_url(download), proposed};
    if (!window->handlers.download(event)) return false;
    const auto& destination = std::get<DownloadRequested>(event).destination;
    if (destination.empty()) return false;
    webkit_download_set_destination(download, destination.c_str());
    return true;
  }

  // ---- the app's own pages

  void serve(WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    std::optional<pages::Served> served;
    if (uri != nullptr && is_app_page(uri)) served = pages::serve(path != nullptr ? path : "/", config_.policy);
    // An address of the scheme that is not one of the pages gets a real 404 with a fixed body:
    // failing the request instead would show WebKit's own error page under that address.
    const guint status = served ? 200 : 404;
    if (!served) served = pages::Served{.body = std::string(not_found_body), .content_type = "text/plain; charset=utf-8", .policy = {}};
    const auto size = static_cast<gssize>(served->body.size());
    gpointer bytes = g_memdup2(served->body.data(), served->body.size());
    auto stream = g_object_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_data(bytes, size, g_free));
    auto response = g_object_ptr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // ---- the command bridge

  // The page calls window.webkit.messageHandlers.ipc.postMessage({cmd, args}); its promise
  // resolves with the JSON text of the answer, or rejects with the JSON text of a refusal object
  // or with a plain text.
  void command(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    gchar_ptr text(jsc_value_to_json(value, 0));
    Json message = Json::parse(text ? text.get() : "", nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "the message is not a command call");
      return;
    }
    std::string name = message["cmd"].get<std::string>();
    Json args = message.contains("args") ? message["args"] : Json::object();
    if (args.is_null()) args = Json::object();
    // Both come from the bridge's own script world, never from the page.
    auto field = [&](const char* key) {
      auto it = message.find(key);
      return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string origin = field("origin");
    std::string page = field("page");
    auto top = message.find("top");
    const Frame frame = top != message.end() && top->is_boolean() && top->get<bool>() ? Frame::Main : Frame::Sub;

    if (auto refused = command_boundary(origin, frame, name)) {
      webkit_script_message_reply_return_error_message(reply, refused->c_str());
      return;
    }

    struct Pending {
      script_reply_ptr reply;
      g_object_ptr<JSCContext> context;
    };
    auto pending = std::make_shared<Pending>(Pending{script_reply_ptr(webkit_script_message_reply_ref(reply)),
                                                     g_object_ptr<JSCContext>::ref(jsc_value_get_context(value))});
    Reply answer([pending](Answer result) mutable {
      post([held = std::move(pending), result = std::move(result)] { send(*held, result); });
    });
    if (!hooks_.commands) {
      answer.refuse(unknown_command_text(name));
      return;
    }
    Call call{name, std::move(args), window.label, std::move(page)};
    if (hooks_.commands(std::move(call), answer) == Dispatch::Unknown) answer.refuse(unknown_command_text(name));
  }

  template <typename Held>
  static void send(Held& held, const Answer& result) {
    if (result) {
      std::string text = dump(*result);
      auto value = g_object_ptr<JSCValue>::adopt(jsc_value_new_string(held.context.get(), text.c_str()));
      webkit_script_message_reply_return_value(held.reply.get(), value.get());
      return;
    }
    const auto& rejection = result.error();
    std::string text = std::holds_alternative<Json>(rejection) ? dump(std::get<Json>(rejection)) : std::get<std::string>(rejection);
    webkit_script_message_reply_return_error_message(held.reply.get(), text.c_str());
  }

  // ---- menus

  struct MenuAction {
    WeakWindow window;
    MenuItem item;
  };

  void attach_menu(const std::shared_ptr<Window>& window) {
    if (window->box == nullptr) return;
    if (window->menubar != nullptr) gtk_widget_destroy(window->menubar);
    window->menubar = gtk_menu_bar_new();
    fill(window, window->menubar, menu_.items.empty() ? default_menu().items : menu_.items);
    gtk_box_pack_start(GTK_BOX(window->box), window->menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(window->box), window->menubar, 0);
    gtk_widget_show_all(window->menubar);
  }

  std::string predefined_title(Predefined which) const {
    switch (which) {
      case Predefined::About: return "About " + config_.product_name;
      case Predefined::Quit: return "Quit " + config_.product_name;
      case Predefined::Undo: return "Undo";
      case Predefined::Redo: return "Redo";
      case Predefined::Cut: return "Cut";
      case Predefined::Copy: return "Copy";
      case Predefined::Paste: return "Paste";
      case Predefined::SelectAll: return "Select All";
      case Predefined::Minimize: return "Minimize";
      case Predefined::CloseWindow: return "Close Window";
    }
    return "";
  }

  void fill(const std::shared_ptr<Window>& window, GtkWidget* container, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      std::optional<std::string> accelerator = item.accelerator;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(item.title.c_str());
          GtkWidget* submenu = gtk_menu_new();
          gtk_menu_set_accel_group(GTK_MENU(submenu), window->accels);
          fill(window, submenu, item.items);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
          break;
        }
        case MenuItem::Kind::Entry:
        case MenuItem::Kind::Predefined: {
          bool entry = item.kind == MenuItem::Kind::Entry;
          widget = gtk_menu_item_new_with_label(entry ? item.title.c_str() : predefined_title(item.predefined).c_str());
          gtk_widget_set_sensitive(widget, item.enabled);
          if (!entry && !accelerator) {
            if (item.predefined == Predefined::Quit) accelerator = "<Primary>q";
            if (item.predefined == Predefined::CloseWindow) accelerator = "<Primary>w";
          }
          connect(widget, "activate",
                  +[](GtkMenuItem*, gpointer data) {
                    auto* action = static_cast<MenuAction*>(data);
                    auto target = action->window.lock();
                    auto self = target ? target->shell.lock() : nullptr;
                    if (self) self->activate(*target, action->item);
                  },
                  MenuAction{window, item});
          break;
        }
      }
      if (accelerator) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(widget, "activate", window->accels, key, mods, GTK_ACCEL_VISIBLE);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(container), widget);
    }
  }

  void activate(Window& window, const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Entry) {
      if (menu_handler_) menu_handler_(item.id);
      return;
    }
    auto edit = [&](const char* command) {
      if (window.view != nullptr) webkit_web_view_execute_editing_command(window.view, command);
    };
    switch (item.predefined) {
      case Predefined::About:
        gtk_show_about_dialog(window.window != nullptr ? GTK_WINDOW(window.window) : nullptr, "program-name",
                              config_.product_name.c_str(), "version", config_.version.text().c_str(), "comments",
                              config_.description.c_str(), nullptr);
        break;
      case Predefined::Quit: finish(0); break;
      case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case Predefined::Minimize:
        if (window.window != nullptr) gtk_window_iconify(GTK_WINDOW(window.window));
        break;
      case Predefined::CloseWindow:
        if (window.window != nullptr) gtk_window_close(GTK_WINDOW(window.window));
        break;
    }
  }

  Config config_;
  g_object_ptr<WebKitWebsiteDataManager> data_;
  g_object_ptr<WebKitWebContext> context_;
  ScratchFolder scratch_;  // declared before the store that writes in it, so it goes after it
  g_object_ptr<WebKitUserContentFilterStore> filters_;
  std::thread::id main_thread_;

  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  std::atomic<std::uint64_t> navigations_{0};  // navigate() calls so far

  // Main thread only.
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  RunHooks hooks_;
  GMainLoop* loop_ = nullptr;
  int status_ = 0;
  bool exiting_ = false;
  Menu menu_;
  std::function<void(const std::string&)> menu_handler_;
};

}  // namespace gtk

support::Result<std::shared_ptr<Shell>, Error> create_gtk_shell(GtkOptions options) {
  using namespace gtk;
  // GLib, GTK and WebKit records reach the app's log through support::log::forward_glib(), which
  // the program installs once, before anything logs.
  static std::once_flag program_named;
  // The identifier names the program to the desktop (Wayland app id, X11 class), so its windows
  // go with the desktop entry of the same name.
  std::call_once(program_named, [&] { g_set_prgname(options.config.identifier.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) return support::Err(Error("GTK cannot start: no display"));
  static std::once_flag named;
  std::call_once(named, [&] {
    g_set_application_name(options.config.product_name.c_str());
    // Every window without an icon of its own, dialogs included, shows the app's.
    const auto& icon = options.config.window_icon;
    if (icon.rgba.size() == std::size_t{icon.width} * icon.height * 4 && icon.width > 0) {
      auto pixbuf = g_object_ptr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
          icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
          static_cast<int>(icon.width * 4), nullptr, nullptr));
      gtk_window_set_default_icon(pixbuf.get());
    }
  });

  std::optional<std::filesystem::path> folder = options.data_folder;
  if (!folder) {
    if (auto data = support::paths::data()) folder = *data / options.config.identifier;
  }
  g_object_ptr<WebKitWebsiteDataManager> data;
  if (folder) {
    if (auto made = support::files::create_folders(*folder); !made) {
      return support::Err(Error("the web view's data folder cannot be made: " + made.error()));
    }
    std::string base = folder->string();
    std::string cache = (*folder / "cache").string();
    data = g_object_ptr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Cookies with an expiry are kept on disk as a browser keeps them; session cookies stay in
    // memory (the store writes only cookies that carry an expiry).
    std::string file = (*folder / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()), file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    data = g_object_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  }
  auto context = g_object_ptr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));

  // Compiled content-blocker rules live in the data folder, or in a folder of the shell's own.
  std::optional<std::filesystem::path> rules;
  ScratchFolder scratch;
  if (folder) {
    rules = *folder / "rules";
  } else {
    std::string made = (std::filesystem::temp_directory_path() / "larkmoor-rules-XXXXXX").string();
    if (g_mkdtemp(made.data()) != nullptr) {
      rules = made;
      scratch = ScratchFolder(made);
    }
  }
  g_object_ptr<WebKitUserContentFilterStore> filters;
  if (rules) filters = g_object_ptr<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(rules->c_str()));

  auto shell = std::make_shared<GtkShell>(std::move(options.config), std::move(data), std::move(context), std::move(scratch),
                                          std::move(filters));
  shell->start();
  return std::shared_ptr<Shell>(std::move(shell));
}

}  // namespace shell
