#pragma once
// An in-memory Shell for tests: it records what the app asks of it (windows, navigations, cookies,
// dialogs, the menu, exit requests) and lets a test play the person and the web view (fire a
// window's hooks, choose a menu entry, call a command from a page, answer dialogs).
//
// Unlike the GTK shell, the fake has no event loop: completion callbacks run inline on the calling
// thread, and navigate() records the address without running the window's hooks (a test fires
// them itself). Every member is safe to call from any thread; no hook runs under its lock.
#include <deque>
#include <mutex>

#include "shell/shell.hpp"

namespace shell {

class FakeShell final : public Shell {
 public:
  struct Window {
    WindowOptions options;
    std::string url;                       // the current address (resolved)
    std::vector<std::string> navigations;  // every navigate() address, resolved, in order
    bool minimized = false;
    int unminimized = 0;  // how often each request was made
    int shown = 0;
    int focused = 0;
  };

  FakeShell() = default;

  // Shell
  int run(RunHooks hooks) override;
  void exit(int status) override;
  support::Status<Error> create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override;
  support::Status<Error> navigate(std::string_view label, std::string url) override;
  support::Status<Error> unminimize(std::string_view label) override;
  support::Status<Error> show(std::string_view label) override;
  support::Status<Error> focus(std::string_view label) override;
  void cookies(std::string_view label, std::string url, CookiesDone done) override;
  void set_cookie(std::string_view label, Cookie cookie, Done done) override;
  void delete_cookie(std::string_view label, Cookie cookie, Done done) override;
  void message(MessageBox box, std::function<void(bool accepted)> done = {}) override;
  void pick_folder(FolderPick pick, std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::optional<std::filesystem::path> download_folder() const override;
  Menu default_menu() const override;
  support::Status<Error> set_menu(Menu menu) override;
  void on_menu(std::function<void(const std::string& id)> handler) override;

  // ---- what the app asked for
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::vector<int> exit_requests() const;
  int exit_notices() const;
  std::vector<MessageBox> messages() const;
  std::vector<FolderPick> folder_picks() const;
  std::optional<Menu> menu() const;  // the menu set by set_menu, if any
  // Every cookie held, memory and "disk" alike.
  std::vector<Cookie> jar() const;

  // ---- scripting the shell
  // Hooks to use without run() (tests that build the app's state by hand).
  void set_hooks(RunHooks hooks);
  // Answers for the next dialogs, in order; without one a message box answers false and a
  // folder picker answers nothing (as if closed).
  void queue_message_answer(bool accepted);
  void queue_folder(std::optional<std::filesystem::path> folder);
  // The download folder the desktop names (nullopt: none); until set, "Downloads" in $HOME, as
  // on a desktop that names none.
  void set_download_folder(std::optional<std::filesystem::path> folder);
  // A cookie as the web view would have kept it on disk (its expiry stays).
  void put_cookie(Cookie cookie);
  // Makes the next cookie operations fail with this text (nullopt: succeed again).
  void fail_cookies(std::optional<Error> error);
  // Makes navigate() refuse with this text (nullopt: accept again).
  void fail_navigation(std::optional<Error> error);
  // The person closes or minimises a window.
  void close_window(std::string_view label);
  void minimize(std::string_view label);

  // ---- playing the web view and the person; each runs the hook inline
  // The main frame is about to load `url`: true when it went ahead (the window's address is then
  // `url`); a MainFrame answer runs the main_frame hook and the window keeps its page.
  bool fire_navigation(std::string_view label, const std::string& url);
  // A sub-frame of the window is about to load `url`: true when it went ahead. As in the web view,
  // a page of the app's own never loads in a sub-frame, and a MainFrame answer lets only http and
  // https addresses load there; no hook but the navigation hook runs.
  bool fire_subframe_navigation(std::string_view label, const std::string& url);
  // The process of the window's pages ended; the hook gets the window's current address.
  void fire_process_ended(std::string_view label);
  // The main frame asks for a new window at `url`.
  void fire_new_window(std::string_view label, const std::string& url);
  // A sub-frame asks for a new window at `url`: true when the new_window hook ran. As in the web
  // view, a window that hears only of its main frame's requests never hears of this one.
  bool fire_subframe_new_window(std::string_view label, const std::string& url);
  void fire_page_load(std::string_view label, const std::string& url, LoadEvent event);
  bool fire_download(std::string_view label, DownloadEvent& event);
  void choose_menu(const std::string& id);
  // A page at `page_url` in window `label` calls command `name`: through the command boundary,
  // then the command table; `done` receives the answer (possibly later, from another thread).
  // `frame` is where the calling document sits.
  void call(std::string_view label, std::string page_url, std::string name, Json args,
            std::function<void(Answer)> done, Frame frame = Frame::Main);
  // The same, answering at once when the command answered inline (nullopt otherwise).
  std::optional<Answer> call_now(std::string_view label, std::string page_url, std::string name, Json args = Json::object(),
                                 Frame frame = Frame::Main);

 private:
  std::optional<WindowHandlers> handlers_of(std::string_view label) const;
  // Why a cookie call on the window fails, if it does (the mutex is held).
  std::optional<Error> cookie_refusal(std::string_view label) const;

  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  RunHooks hooks_;
  std::vector<int> exit_requests_;
  int exit_notices_ = 0;
  std::vector<MessageBox> messages_;
  std::vector<FolderPick> picks_;
  std::deque<bool> message_answers_;
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  std::optional<Menu> menu_;
  std::function<void(const std::string&)> menu_handler_;
  std::vector<Cookie> jar_;
  std::optional<Error> cookie_failure_;
  std::optional<Error> navigation_failure_;
  bool download_folder_set_ = false;
  std::optional<std::filesystem::path> download_folder_;
};

}  // namespace shell
