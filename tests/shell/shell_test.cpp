/*
 * Tests the shell's free functions and small types. command_boundary decides whether a page in a
 * given frame may call a command: it returns the refusal text or nothing. resolve_page places
 * relative addresses on the app origin. Reply delivers exactly one answer per call across copies
 * and threads, and default_menu builds the first submenu.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CommandBoundary, AdmitsOnlyTheAppsOwnPagesAndNoFacilityCommand) {
  struct Case {
    std::string page;
    std::string name;
    bool admitted;
  };
  // Worked: admission needs the app's own scheme and host exactly, in lower case, with no port or
  // user part; the path, query and fragment may be anything. Names beginning "plugin:" are
  // refused.
  const std::vector<Case> cases = {
      {"larkmoor://localhost/index.html?view=connect", "connect", true},
      {"larkmoor://localhost/index.html", "current_address", true},
      {"larkmoor://localhost/", "folders", true},
      {"larkmoor://localhost", "folders", true},
      {"larkmoor://localhost?view=x", "folders", true},
      {"larkmoor://localhost#top", "folders", true},
      // A name that merely resembles a facility command still goes to the command table.
      {"larkmoor://localhost/index.html", "plugin", true},
      {"larkmoor://localhost/index.html", "plugins:x", true},
      // Facility commands: refused from every page, the app's own included.
      {"larkmoor://localhost/index.html", "plugin:updater|check", false},
      {"larkmoor://localhost/index.html", "plugin:dialog|message", false},
      {"https://acme.example.com/", "plugin:dialog|confirm", false},
      // Any other origin.
      {"https://acme.example.com/projects", "connect", false},
      {"http://127.0.0.1:4123/", "open_agent", false},
      {"http://localhost/index.html", "connect", false},
      {"larkmoor://localhost.example.com/index.html", "connect", false},
      {"larkmoor://localhost:8080/index.html", "connect", false},
      {"larkmoor://LOCALHOST/index.html", "connect", false},
      {"larkmoor://user@localhost/index.html", "connect", false},
      {"LARKMOOR://localhost/index.html", "connect", false},
      {"about:blank", "connect", false},
      {"data:text/html,<p>x", "connect", false},
      {"", "connect", false},
      // Security origins as the web view serialises them: an opaque document's is "null", and
      // another origin stays another origin however it is written.
      {"null", "current_address", false},
      {"http://127.0.0.1:4123", "current_address", false},
      {"larkmoor://localhost:1", "current_address", false},
  };
  for (const auto& c : cases) {
    // Main-frame admission is checked here; sub-frame refusal is checked below for every case.
    auto refused = shell::command_boundary(c.page, shell::Frame::Main, c.name);
    if (c.admitted) {
      EXPECT_FALSE(refused.has_value()) << c.page << " " << c.name;
    } else {
      ASSERT_TRUE(refused.has_value()) << c.page << " " << c.name;
      EXPECT_EQ(*refused, "Command " + c.name + " not allowed by ACL") << c.page;
    }
    // The same document inside another page's frame is never admitted.
    EXPECT_EQ(shell::command_boundary(c.page, shell::Frame::Sub, c.name), "Command " + c.name + " not allowed by ACL")
        << c.page;
  }
}

TEST(ResolvePage, RelativeAddressesAreOnTheAppOrigin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "larkmoor://localhost/index.html"},
      {"index.html?view=opening", "larkmoor://localhost/index.html?view=opening"},
      {"/index.html?view=folders", "larkmoor://localhost/index.html?view=folders"},
      {"https://acme.example.com/", "https://acme.example.com/"},
      {"larkmoor://localhost/index.html", "larkmoor://localhost/index.html"},
      {"about:blank", "about:blank"},
  };
  // Paths with or without a leading slash go to the origin root; absolute addresses, about:blank
  // included, pass unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::resolve_page(in), out) << in;
}

TEST(Reply, TheFirstAnswerWinsAndCopiesShareIt) {
  std::vector<shell::Answer> answers;
  {
    shell::Reply reply([&](shell::Answer a) { answers.push_back(std::move(a)); });
    // Copies share one answered state: answering through the copy marks the original answered too,
    // and its later refuse and answer are dropped.
    shell::Reply copy = reply;
    EXPECT_FALSE(copy.answered());
    copy.answer(shell::Json("first"));
    reply.refuse(std::string("second"));
    reply.answer(nullptr);
    EXPECT_TRUE(reply.answered());
  }
  // Only the first answer reached the callback.
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(*answers[0], shell::Json("first"));
}

TEST(Reply, RefusalsKeepTheirKind) {
  std::optional<shell::Answer> object;
  std::optional<shell::Answer> text;
  // refuse takes either a JSON value or a string, and the error variant keeps whichever was given.
  shell::Reply([&](shell::Answer a) { object = std::move(a); }).refuse(shell::Json{{"origin", nullptr}, {"reason", "empty"}});
  shell::Reply([&](shell::Answer a) { text = std::move(a); }).refuse(std::string("no"));
  ASSERT_TRUE(object && !object->has_value());
  EXPECT_EQ(std::get<shell::Json>(object->error()), (shell::Json{{"origin", nullptr}, {"reason", "empty"}}));
  ASSERT_TRUE(text && !text->has_value());
  EXPECT_EQ(std::get<std::string>(text->error()), "no");
}

TEST(Reply, AnUnansweredCallIsRejectedWhenTheLastCopyGoes) {
  std::vector<shell::Answer> answers;
  std::thread worker;
  {
    shell::Reply reply([&](shell::Answer a) { answers.push_back(std::move(a)); });
    // The thread holds the last copy. When the thread ends and that copy is destroyed, the Reply
    // sends a rejection because nothing answered.
    worker = std::thread([kept = reply] { (void)kept; });
  }
  // Joining first makes sure the last copy has been destroyed and the rejection delivered before
  // the checks.
  worker.join();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].has_value());
  EXPECT_EQ(std::get<std::string>(answers[0].error()), "the command ended without an answer");
}

TEST(DefaultMenu, FirstSubmenuBeginsWithAboutAndASeparator) {
  // The first submenu's title comes from the argument.
  auto menu = shell::default_menu("Larkmoor");
  ASSERT_FALSE(menu.items.empty());
  const auto& first = menu.items.front();
  EXPECT_EQ(first.kind, shell::MenuItem::Kind::Submenu);
  EXPECT_EQ(first.title, "Larkmoor");
  ASSERT_GE(first.items.size(), 2u);
  // Compared by value with the predefined About entry.
  EXPECT_EQ(first.items[0], shell::MenuItem::standard(shell::Predefined::About));
  EXPECT_EQ(first.items[1].kind, shell::MenuItem::Kind::Separator);
}

}  // namespace
