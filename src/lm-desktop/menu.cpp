/*
 * Adds the app's own entries to the platform's default menu and acts on their selection. menu
 * builds and installs the menu, then registers on_menu as the handler; on_menu shows a local page
 * or, for the agent entry, spawns a coroutine that tells the person when the agent window did not
 * open.
 */
#include "lm_desktop/menu.hpp"

#include "lm_desktop/desktop.hpp"
#include "lm_desktop/agent.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"

namespace lm_desktop {

namespace {

constexpr const char* agent_off = "The agent on this computer is not running yet. Try again in a moment.";

// Shown without waiting for the person's answer, which is ignored.
void say_agent_off(shell::Shell& app) {
  shell::MessageBox box;
  box.title = "Larkmoor";
  box.text = agent_off;
  app.message(std::move(box));
}

support::asio::awaitable<void> open_agent_window(std::shared_ptr<shell::Shell> app) {
  const bool opened = co_await agent::open_window(app);
  if (!opened) say_agent_off(*app);
}

}  // namespace

// A menu whose first item is not a submenu is returned unchanged; otherwise four items go after
// the second entry: [About, Settings, Quit] becomes [About, Settings, Switch Organization, Project
// Folders, Agent, separator, Quit].
support::Result<shell::Menu, std::string> with_entries(shell::Menu menu) {
  if (menu.items.empty() || menu.items.front().kind != shell::MenuItem::Kind::Submenu) return menu;
  auto& first = menu.items.front().items;
  if (first.size() < 2) return support::Err{std::string("the first menu is too short for the app's entries")};
  const shell::MenuItem entries[] = {
      shell::MenuItem::entry("switch-organization", "Switch Organization\u2026"),
      shell::MenuItem::entry("project-folders", "Project Folders\u2026"),
      shell::MenuItem::entry("agent-window", "Agent on This Computer\u2026"),
      shell::MenuItem::separator(),
  };
  first.insert(first.begin() + 2, std::begin(entries), std::end(entries));
  return menu;
}

support::Status<std::string> menu(const std::shared_ptr<shell::Shell>& app) {
  auto built = with_entries(app->default_menu());
  if (!built) return support::Err{built.error()};
  if (auto set = app->set_menu(*std::move(built)); !set) return support::Err{set.error()};
  // The handler holds only a weak pointer, so the app does not keep itself alive through its own
  // callback, and selections after it is gone do nothing.
  std::weak_ptr<shell::Shell> weak = app;
  app->on_menu([weak](const std::string& id) {
    if (auto strong = weak.lock()) on_menu(strong, id);
  });
  return support::Ok{};
}

void on_menu(const std::shared_ptr<shell::Shell>& app, const std::string& id) {
  auto desktop = app->state<Desktop>();
  if (!desktop) return;
  if (id == "switch-organization") {
    desktop->show(local("connect"));
  } else if (id == "project-folders") {
    desktop->show(local("folders"));
  } else if (id == "agent-window") {
    // Spawned so the menu callback returns at once; without a runtime the selection does nothing.
    if (auto runtime = app->state<support::Runtime>()) {
      support::spawn(runtime->executor(), open_agent_window(app), "lm_desktop", "agent window");
    }
  }
}

}  // namespace lm_desktop
