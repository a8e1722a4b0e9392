#pragma once
// The window shell as the desktop layer sees it: windows by label, their web views and cookies,
// the command bridge of the app's own pages, dialogs, the application menu, managed shared state
// and the event loop's exit. No GTK or WebKit type appears here; the GTK/WebKitGTK implementation
// lives in src/shell/gtk/ and tests use FakeShell (fake_shell.hpp).
//
// Threads: the event loop owns the main thread. Every hook the shell calls (window handlers,
// commands, the menu handler, the ready and exit hooks, completion callbacks of cookies and
// dialogs) runs on the main thread unless its comment says otherwise; a hook must return without
// waiting for the runtime. The operations below may be called from any thread unless marked
// "main thread only"; they hand their work to the event loop and return at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace shell {

// Objects keep their keys in the order they were put in: some answers fix the order of their keys
// (a folder row, a binding), and the page sees exactly the text the shell writes.
using Json = nlohmann::ordered_json;
// Error texts of the shell's own failures ("no window main", ...).
using Error = std::string;

// The local application origin at which the shell serves the app's own pages.
inline constexpr std::string_view app_scheme = "larkmoor";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "larkmoor://localhost";

// An address for a window: an absolute URL stays as it is; anything else (such as
// "index.html?view=opening") is a path on the local application origin.
std::string resolve_page(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Windows and their web views

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The page-load events a window reports: Started once the new page is committed (its final
// address is known), Finished when it has loaded, Failed when the web view refused to show it or
// could not load it (never for a load that another one replaced, that became a download, or that
// the navigation hook kept for the main frame).
enum class LoadEvent : std::uint8_t { Started, Finished, Failed };
std::string_view to_string(LoadEvent event);  // "Started", "Finished", "Failed"

// A download the web view wants to start; the handler may replace the destination.
struct DownloadRequested {
  std::string url;
  std::filesystem::path destination;  // proposed by the web view; may be empty
};
// A download that ended, with or without success.
struct DownloadFinished {
  std::string url;
  std::filesystem::path path;
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// What becomes of an address that one of a window's frames is about to load. The web view asks
// before it knows which frame will load it (it cannot say), so the answer holds for every frame.
enum class Navigation : std::uint8_t {
  Go,    // it loads, in whichever frame asked
  Stop,  // it does not load
  // The main frame's business: in the main frame it does not load (no request leaves for it) and
  // the window's main_frame hook says what happens instead, while the window keeps its page; in a
  // sub-frame an http or https address loads as any embedded page would, and any other does not.
  MainFrame,
};

// The hooks of one window, all called on the main thread. An empty hook means the default:
// navigations go ahead, new windows are denied silently, no page-load report, downloads refused.
struct WindowHandlers {
  // A frame of the window (the main frame or a sub-frame) is about to load `url`.
  std::function<Navigation(const std::string& url)> navigation;
  // The main frame was about to load `url`, which the navigation hook answered MainFrame for.
  std::function<void(const std::string& url)> main_frame;
  // A page asked for a new window at `url` (whose pages: see NewWindows). The shell never creates
  // one: the request is denied after the hook has run.
  std::function<void(const std::string& url)> new_window;
  // Page-load events of the window's main frame.
  std::function<void(const std::string& label, const std::string& url, LoadEvent event)> page_load;
  // The process that ran the window's pages ended (it crashed or ran out of memory): the window is
  // blank. `url` is the address the main frame showed or was loading.
  std::function<void(const std::string& url)> process_ended;
  // DownloadRequested: true lets the download go ahead to the (possibly replaced) destination.
  // DownloadFinished: the answer is not used.
  std::function<bool(DownloadEvent& event)> download;
};

// Whose requests for a new window (window.open, a link or a form with a target of its own) reach a
// window's new_window hook. The web view cannot say which frame asked, so a window that answers
// only its main frame has the engine refuse the others before any hook: every frame of an iframe
// element of the main frame's page is sandboxed without popups (the page's own sandbox tokens
// stay, but for those), and so is everything inside it. The frames of <frame>, <object> and
// <embed> elements and of iframes inside shadow trees are beyond the reach of that sandbox.
enum class NewWindows : std::uint8_t {
  AnyFrame,   // every frame's: all the window's frames are its own page's
  MainFrame,  // the main frame's alone
};

struct WindowOptions {
  std::string label;           // unique among the open windows
  std::string url;             // first page; see resolve_page
  std::string title;
  Size size{1280, 800};        // inner size in logical pixels
  std::optional<Size> min_size;  // inner size; no maximum
  // Runs at document start in the main frame only (not in sub-frames) of every page the window
  // loads.
  std::optional<std::string> init_script;
  NewWindows new_windows = NewWindows::AnyFrame;
  WindowHandlers handlers;
};

// ---------------------------------------------------------------------------------------------
// Cookies of a window's web view

enum class SameSite : std::uint8_t { None, Lax, Strict };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // as the store keeps it; a leading "." marks a domain cookie
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
  // Absent: a session cookie, held in memory only.
  std::optional<std::chrono::system_clock::time_point> expires;
  // Seconds, when the store keeps the attribute apart from the expiry (WebKit folds it into
  // `expires`, so cookies listed by the GTK shell carry none).
  std::optional<std::int64_t> max_age;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// Above the shell a cookie's domain is written as a URL writes its host, an IPv6 address in
// brackets ("[::1]"); a cookie store keeps and matches an IPv6 address bare ("::1"), the way it
// reads the host of a request. These convert between the two; other domains pass unchanged.
std::string store_cookie_domain(std::string_view domain);
std::string shell_cookie_domain(std::string_view domain);

using CookiesDone = std::function<void(support::Result<std::vector<Cookie>, Error>)>;
using Done = std::function<void(support::Status<Error>)>;

// ---------------------------------------------------------------------------------------------
// The command bridge
//
// The page side: window.webkit.messageHandlers.ipc.postMessage({cmd: "<name>", args: {...}})
// returns a promise. It resolves with a string holding the JSON text of the answer; it rejects with
// an Error whose message is either the JSON text of a refusal object or a plain text (such as
// "Command connect not allowed by ACL"). Every page also gets alert and confirm that call the
// facility command "plugin:dialog|message": alert shows nothing, confirm's promise is rejected.

// A refusal travels to the page either as a JSON object (a command's refusal, such as
// {"origin": null, "reason": "empty"}) or as a plain text (the shell's own, such as
// "Command connect not allowed by ACL").
using Rejection = std::variant<Json, std::string>;
using Answer = support::Result<Json, Rejection>;

// One command call from a page, after the command boundary has admitted it.
struct Call {
  std::string name;
  Json args;           // a JSON object of named arguments (an empty object when none)
  std::string window;  // label of the calling window
  std::string page;    // address of the calling document (a frame's own when a frame called)
};

// The way to answer one call, exactly once, from any thread. Copies share the call: the first
// answer wins, later ones are ignored. When the last copy goes away unanswered, the page's call is
// rejected with the text "the command ended without an answer".
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;
  explicit Reply(Deliver deliver);

  void answer(Json value) const;
  void refuse(Json refusal) const;
  void refuse(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the command table says about a call: it took it (and answers through the Reply, now or
// later), or the name is not one of its commands (the Reply is left alone and the shell rejects
// the call with unknown_command_text).
enum class Dispatch : std::uint8_t { Taken, Unknown };
using CommandHandler = std::function<Dispatch(Call call, Reply reply)>;

// Where the calling document sits in its window.
enum class Frame : std::uint8_t { Main, Sub };

// The command boundary, decided before any command runs: nullopt admits the call to the command
// table; otherwise the text the page's call is rejected with. Only a window's top-level document
// at the local application origin may call (a page of the app framed by any other page may not),
// and no page may call a "plugin:" command (the shell's own facilities). `page_url` is the calling
// document's security origin as the web view serialises it ("larkmoor://localhost", or "null" for
// an opaque one) or its address.
std::optional<std::string> command_boundary(std::string_view page_url, Frame frame, std::string_view name);
// Whether `url` is a page at the local application origin, exactly as a web view writes it
// ("larkmoor://localhost" then the end, a path, a query or a fragment).
bool is_app_page(std::string_view url);
// "Command {name} not allowed by ACL"
std::string not_allowed_text(std::string_view name);
// "command {name} not found"
std::string unknown_command_text(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Dialogs

enum class MessageKind : std::uint8_t { Info, Warning, Failure };
enum class MessageButtons : std::uint8_t { Ok, OkCancel, YesNo };

struct MessageBox {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> parent;  // label of the window it belongs to
};

struct FolderPick {
  std::string title = "Choose a folder";
  std::optional<std::string> parent;  // label of the window it belongs to
};

// ---------------------------------------------------------------------------------------------
// The application menu

// The shell's own entries, which act by themselves.
enum class Predefined : std::uint8_t { About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow };

struct MenuItem {
  enum class Kind : std::uint8_t { Entry, Submenu, Separator, Predefined };
  Kind kind = Kind::Entry;
  std::string id;     // Entry: the identifier the menu handler receives
  std::string title;  // Entry and Submenu
  bool enabled = true;
  std::optional<std::string> accelerator;  // GTK accelerator syntax, such as "<Primary>q"
  std::vector<MenuItem> items;             // Submenu
  Predefined predefined = Predefined::About;

  static MenuItem entry(std::string id, std::string title, bool enabled = true);
  static MenuItem submenu(std::string title, std::vector<MenuItem> items);
  static MenuItem separator();
  static MenuItem standard(Predefined which);
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> items;  // top level: normally submenus
  friend bool operator==(const Menu&, const Menu&) = default;
};

// The default application menu: a first submenu named after the product beginning with About and
// a separator (then Quit), an Edit submenu and a Window submenu.
Menu default_menu(std::string_view product_name);

// ---------------------------------------------------------------------------------------------
// The event loop

struct RunHooks {
  // The command table of the app's own pages; called on the main thread for admitted calls.
  CommandHandler commands;
  // Run once on the main thread when the loop is ready. An error is fatal: the loop ends with
  // status 1 without the exit notice and without showing the app (the hook reports the error).
  std::function<support::Status<Error>()> ready;
  // The notice of exit: run once on the main thread before the loop ends through exit().
  std::function<void()> exit_notice;
};

// ---------------------------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Main thread only. Runs the event loop until exit() or a fatal ready hook; answers the status.
  virtual int run(RunHooks hooks) = 0;
  // Asks the loop to end with `status`; the exit notice runs first. Any thread.
  virtual void exit(int status) = 0;

  // Creates a window; fails when the label is taken. The window itself appears on the main thread.
  virtual support::Status<Error> create_window(WindowOptions options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Loads `url` (see resolve_page) in the window; fails when there is no such window.
  virtual support::Status<Error> navigate(std::string_view label, std::string url) = 0;
  virtual support::Status<Error> unminimize(std::string_view label) = 0;
  virtual support::Status<Error> show(std::string_view label) = 0;
  virtual support::Status<Error> focus(std::string_view label) = 0;

  // The cookies the window's web view would send to `url`, with their expiry.
  virtual void cookies(std::string_view label, std::string url, CookiesDone done) = 0;
  // Sets a cookie held in memory only: any expiry or Max-Age is dropped, so it ends with the app.
  virtual void set_cookie(std::string_view label, Cookie cookie, Done done) = 0;
  // Removes the cookie with the cookie's name, domain and path, from memory and from disk.
  virtual void delete_cookie(std::string_view label, Cookie cookie, Done done) = 0;

  // A message box, shown without blocking; `done` (optional) receives whether the person
  // accepted (OK or Yes).
  virtual void message(MessageBox box, std::function<void(bool accepted)> done = {}) = 0;
  // A folder picker; `done` receives the chosen folder, or nothing when it was closed.
  virtual void pick_folder(FolderPick pick, std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // The person's download folder: the one their desktop names (XDG_DOWNLOAD_DIR in
  // user-dirs.dirs, whatever its language calls it), else "Downloads" in the home folder; none
  // without a home folder. The folder may not exist yet.
  virtual std::optional<std::filesystem::path> download_folder() const = 0;

  virtual Menu default_menu() const = 0;
  virtual support::Status<Error> set_menu(Menu menu) = 0;
  // The handler receives the identifier of an Entry the person chose.
  virtual void on_menu(std::function<void(const std::string& id)> handler) = 0;

  // Managed shared state, one value per type. manage answers false (and keeps the old value)
  // when a value of that type is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  // The managed value of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace shell
