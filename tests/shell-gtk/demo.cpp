// A small program on the GTK shell for the end-to-end checks of the shell itself: the main window
// with the app's own pages, a command table that logs each call, the default menu with one entry
// of its own, and SIGTERM asking the shell to exit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "shell/config.hpp"
#include "shell/gtk.hpp"
#include "support/log.hpp"

namespace {

// The log target every line of this program is written under.
constexpr std::string_view target = "shell_demo";
// Self-pipe: the SIGTERM handler only writes a byte here, and the watcher thread reads it to do
// the logging and the exit, which a handler should not do.
int term_pipe[2] = {-1, -1};

void on_term(int) {
  char byte = 1;
  (void)!write(term_pipe[1], &byte, 1);
}

}  // namespace

int main() {
  support::log::install(support::log::from_environment());
  support::log::forward_glib();
  auto config = shell::build_config();
  // The missing config gets 101, apart from the 1 used when the shell fails to start.
  if (!config) return 101;
  auto made = shell::create_gtk_shell({.config = *config});
  if (!made) {
    support::log::error(target, "the shell did not start", {{"err", made.error()}});
    return 1;
  }
  std::shared_ptr<shell::Shell> app = *made;

  // The pipe and handler are set up once the shell exists, so the watcher can hold `app`. Until
  // then SIGTERM keeps its default action.
  if (pipe(term_pipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);
  // The thread blocks on the read until the handler's byte arrives. It is detached and keeps the
  // shell alive through its own copy of `app`.
  std::thread([app] {
    char byte = 0;
    if (read(term_pipe[0], &byte, 1) == 1) {
      support::log::info(target, "asked to stop");
      app->exit(0);
    }
  }).detach();

  shell::RunHooks hooks;
  // "current_address" is answered with null, and "connect" with an empty address is refused with a
  // null origin and reason "empty". Any other address is answered, then the main window moves to
  // the opening view. Other names return Unknown and get no reply here.
  hooks.commands = [app](shell::Call call, shell::Reply reply) {
    support::log::info(target, "command", {{"name", call.name}, {"args", call.args.dump()}, {"page", call.page}});
    if (call.name == "current_address") {
      reply.answer(nullptr);
    } else if (call.name == "connect") {
      std::string address = call.args.value("address", "");
      if (address.empty()) {
        reply.refuse(shell::Json{{"origin", nullptr}, {"reason", "empty"}});
      } else {
        reply.answer(nullptr);
        (void)app->navigate("main", "index.html?view=opening");
      }
    } else {
      return shell::Dispatch::Unknown;
    }
    return shell::Dispatch::Taken;
  };
  hooks.ready = [app]() -> support::Status<shell::Error> {
    auto menu = app->default_menu();
    // This expects the default menu to have a first item with at least two entries; the two demo
    // entries go in at index 2.
    auto& first = menu.items.front().items;
    auto message = shell::MenuItem::entry("demo-message", "Demo Message…");
    message.accelerator = "<Primary>d";
    auto folder = shell::MenuItem::entry("demo-folder", "Demo Folder…");
    folder.accelerator = "<Primary>f";
    first.insert(first.begin() + 2, {message, folder});
    // A failed `set_menu` or `create_window` is returned from the ready hook instead of being
    // ignored.
    if (auto set = app->set_menu(menu); !set) return set;
    // Menu ids not handled below are only logged.
    app->on_menu([app](const std::string& id) {
      support::log::info(target, "menu", {{"id", id}});
      if (id == "demo-message") {
        app->message({.title = "Demo", .text = "A message from the demo.", .buttons = shell::MessageButtons::OkCancel,
                      .parent = "main"},
                     [](bool accepted) { support::log::info(target, "message answered", {{"accepted", accepted}}); });
      } else if (id == "demo-folder") {
        app->pick_folder({.title = "Choose", .parent = "main"}, [](std::optional<std::filesystem::path> chosen) {
          support::log::info(target, "folder chosen", {{"path", chosen ? chosen->string() : std::string("none")}});
        });
      }
    });
    shell::WindowOptions main{.label = "main", .url = "index.html", .title = "Larkmoor", .size = {1280, 800},
                              .min_size = shell::Size{900, 600}, .init_script = "window.__LARKMOOR_DESKTOP__ = true;"};
    main.handlers.page_load = [](const std::string& label, const std::string& url, shell::LoadEvent event) {
      support::log::info(target, "page load", {{"window", label}, {"url", url}, {"event", shell::to_string(event)}});
    };
    if (auto made_window = app->create_window(std::move(main)); !made_window) return made_window;
    support::log::info(target, "ready");
    return support::Ok{};
  };
  hooks.exit_notice = [] { support::log::info(target, "exit notice"); };
  // Blocks in the shell's loop and returns its exit status: 0 after the SIGTERM path.
  return app->run(std::move(hooks));
}
