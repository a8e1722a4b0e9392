/*
 * Tests that `menu` puts on the shell the shell's default menu, with three entries and a separator
 * inserted at index 2 of the first submenu, right after About and its separator. `with_entries`
 * returns a menu unchanged when it has no leading submenu, and fails when the first submenu is too
 * short. Choosing the entries shows their views, or a message box for the agent.
 */
#include "lm_desktop/menu.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "helpers.hpp"

using namespace testing_helpers;
using shell::MenuItem;

namespace {

using Menu = AppFixture;

TEST_F(Menu, EntriesFollowAboutAndItsSeparator) {
  ASSERT_TRUE(lm_desktop::menu(app));
  auto set = app->menu();
  ASSERT_TRUE(set);
  auto expected = app->default_menu();
  // Items of the first submenu; index 2 follows About and its separator.
  auto& first = expected.items.front().items;
  first.insert(first.begin() + 2, {MenuItem::entry("switch-organization", "Switch Organization\u2026"),
                                   MenuItem::entry("project-folders", "Project Folders\u2026"),
                                   MenuItem::entry("agent-window", "Agent on This Computer\u2026"),
                                   MenuItem::separator()});
  EXPECT_EQ(*set, expected);
  // Indices 2 to 4 are the three inserted entries: each is enabled and has no accelerator.
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(set->items[0].items[i].enabled);
    EXPECT_FALSE(set->items[0].items[i].accelerator);
  }
  EXPECT_EQ(set->items[0].items[2].title, "Switch Organization\xE2\x80\xA6");  // one character, U+2026
}

TEST(MenuEntries, FirstItemThatIsNoSubmenuGetsNothing) {
  shell::Menu plain{{MenuItem::entry("x", "X"), MenuItem::submenu("Edit", {})}};
  auto result = lm_desktop::with_entries(plain);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, plain);
  shell::Menu empty;
  EXPECT_EQ(*lm_desktop::with_entries(empty), empty);
}

// A single item is fewer than the two that must come before the insertion point.
TEST(MenuEntries, ShortFirstSubmenuFails) {
  shell::Menu short_menu{{MenuItem::submenu("Larkmoor", {MenuItem::standard(shell::Predefined::Quit)})}};
  EXPECT_FALSE(lm_desktop::with_entries(short_menu));
}

TEST_F(Menu, SwitchOrganizationAndProjectFoldersShowTheirViews) {
  with_main_window();
  ASSERT_TRUE(lm_desktop::menu(app));
  app->choose_menu("switch-organization");
  app->choose_menu("project-folders");
  // Only two views are shown and two navigations are counted, so "about" is left to the shell.
  app->choose_menu("about");  // the shell's own entries act by themselves
  EXPECT_EQ(shown(), (std::vector<std::string>{"larkmoor://localhost/index.html?view=connect",
                                               "larkmoor://localhost/index.html?view=folders"}));
  EXPECT_EQ(desktop->navigations.load(), 2u);
}

TEST_F(Menu, AgentWindowSaysTheAgentIsNotRunning) {
  ASSERT_TRUE(lm_desktop::menu(app));
  LogCapture log;
  app->choose_menu("agent-window");
  ASSERT_TRUE(eventually([&] { return !app->messages().empty(); }));
  auto box = app->messages().front();
  EXPECT_EQ(box.title, "Larkmoor");
  EXPECT_EQ(box.text, "The agent on this computer is not running yet. Try again in a moment.");
  EXPECT_EQ(box.kind, shell::MessageBox{}.kind);
  EXPECT_EQ(box.buttons, shell::MessageBox{}.buttons);
  // Showing the message box writes no log line.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
