#include "lm_desktop/commands.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"

using namespace testing_helpers;

namespace {

class Commands : public AppFixture {
 protected:
  Commands() { app->set_hooks({.commands = lm_desktop::commands(app)}); }
};

TEST_F(Commands, ConnectFromTheAppsOwnPageReachesTheTable) {
  struct Case {
    const char* address;
    shell::Json refusal;
  };
  const Case cases[] = {
      {"   ", {{"reason", "empty"}, {"origin", nullptr}}},
      {"ftp://org.example.com", {{"reason", "invalid"}, {"origin", nullptr}}},
      {"http://org.example.com", {{"reason", "insecure"}, {"origin", nullptr}}},
      {"org.example.com/x", {{"reason", "unreachable"}, {"origin", "https://org.example.com/"}}},
  };
  for (const auto& c : cases) {
    auto answer = app->call_now("main", "larkmoor://localhost/index.html", "connect", {{"address", c.address}});
    ASSERT_TRUE(answer) << c.address;
    ASSERT_FALSE(answer->has_value()) << c.address;
    EXPECT_EQ(std::get<shell::Json>(answer->error()), c.refusal) << c.address;
  }
}

TEST_F(Commands, ConnectFromAnotherOriginIsRefusedByTheBoundary) {
  auto answer = app->call_now("main", "https://org.example.com/", "connect", {{"address", "org.example.com"}});
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(std::get<std::string>(answer->error()), "Command connect not allowed by ACL");
}

TEST_F(Commands, UnknownCommandsAreNotTaken) {
  auto answer = app->call_now("main", "larkmoor://localhost/index.html", "no_such_command");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
