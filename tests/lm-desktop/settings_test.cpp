#include "lm_desktop/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers.hpp"

using namespace testing_helpers;

namespace {

TEST(SettingsRead, KnownOrganizationOrNone) {
  struct Case {
    const char* body;  // nullptr: no file
    const char* origin;  // nullptr: none
  };
  const Case cases[] = {
      {"{\n  \"origin\": \"https://org.example.com/\"\n}", "https://org.example.com/"},
      {"{\"origin\":\"HTTPS://Org.Example.com:443/path?q#f\"}", "https://org.example.com/"},
      {"{\"origin\":\"acme\"}", "https://acme.larkmoor.app/"},
      {"{\"origin\":\"http://localhost:3000\"}", "http://localhost:3000/"},
      {"{\"other\": [1, {\"x\": 2}], \"origin\": \"org.example.com\"}", "https://org.example.com/"},
      {"[\"https://org.example.com/\"]", "https://org.example.com/"},
      {" \t\n{\"origin\":\"https://org.example.com/\"}\n ", "https://org.example.com/"},
      // Other keys are skipped whatever their values.
      {"{\"theme\": 1, \"origin\": \"org.example.com\", \"theme\": 2}", "https://org.example.com/"},
      {"{\"window\": {\"w\": 1, \"w\": 2}, \"origin\": \"org.example.com\"}", "https://org.example.com/"},
      {"{\"zoom\": 1e999, \"origin\": \"org.example.com\"}", "https://org.example.com/"},
      {nullptr, nullptr},
      {"", nullptr},
      {"not json", nullptr},
      {"{}", nullptr},
      {"{\"origin\": null}", nullptr},
      {"[null]", nullptr},
      {"[]", nullptr},
      {"[\"https://a.example/\", \"https://b.example/\"]", nullptr},
      {"\"https://org.example.com/\"", nullptr},
      {"{\"origin\": 5}", nullptr},
      {"{\"origin\":\"https://a.example/\",\"origin\":\"https://b.example/\"}", nullptr},
      {"{\"origin\":\"https://org.example.com/\"} x", nullptr},
      {"{\"origin\":\"http://org.example.com/\"}", nullptr},  // plain http off this computer
      {"{\"origin\":\"   \"}", nullptr},
      {"{\"origin\":\"ftp://org.example.com/\"}", nullptr},
      {"\xEF\xBB\xBF{\"origin\":\"https://org.example.com/\"}", nullptr},  // a byte-order mark
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    if (c.body) std::ofstream(file, std::ios::binary) << c.body;
    LogCapture log;
    auto origin = lm_desktop::settings::read(file);
    if (c.origin) {
      ASSERT_TRUE(origin) << (c.body ? c.body : "(no file)");
      EXPECT_EQ(origin->href(), c.origin);
    } else {
      EXPECT_FALSE(origin) << (c.body ? c.body : "(no file)");
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(SettingsRead, UnreadableFileIsNoOrganization) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "settings.json");  // a folder cannot be read as a file
  EXPECT_FALSE(lm_desktop::settings::read(dir.path() / "settings.json"));
}

}  // namespace
