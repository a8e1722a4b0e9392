#include "lm_desktop/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelayMode, ChosenByTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool relay;
  };
  const Case cases[] = {
      {{"chrome-extension://"}, true},
      {{"chrome-extension://abcdefghijklmnop/"}, true},
      {{"chrome-extension://x", "--other"}, true},
      {{"chrome-extension:/"}, false},  // 18 bytes
      {{"Chrome-Extension://abc/"}, false},
      {{"CHROME-EXTENSION://abc/"}, false},
      {{" chrome-extension://abc/"}, false},
      {{"--flag", "chrome-extension://abc/"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("larkmoor")};  // NOLINT: argv's type
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT
    argv.push_back(nullptr);
    EXPECT_EQ(lm_desktop::relay_mode(static_cast<int>(c.args.size()) + 1, argv.data()), c.relay)
        << (c.args.empty() ? "(none)" : c.args.front());
  }
}

}  // namespace
