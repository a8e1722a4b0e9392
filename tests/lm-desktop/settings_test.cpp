/*
 * Checks how `lm_desktop::settings` reads and writes the organization origin, using a fresh
 * `TempFolder` per case and a `LogCapture` that must stay empty. `read` either yields a normalized
 * URL or nothing, and it must neither log nor hang on odd files. The size and file-type cases go
 * through `unless_blocked`, so a read that stalls fails its own case instead of hanging the run.
 * The last test runs two concurrent savers and then reads the result back with `read`.
 */
#include "lm_desktop/settings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "common/unless_blocked.hpp"
#include "helpers.hpp"

using namespace testing_helpers;

namespace {

// Each body is written byte for byte and read back; the expected value is the normalized href. The
// table pins several rules. Scheme and host are lowercased, the default port is dropped, and path,
// query and fragment are cut. A bare host or name gains https. An array of exactly one string
// counts as the origin. Two strings, a top-level string, a duplicate origin key, trailing text, or
// plain http to a non-local host give nothing.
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
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    // Binary mode keeps the bytes unchanged. A null body creates no file, so that case reads a
    // missing path.
    if (c.body) std::ofstream(file, std::ios::binary) << c.body;
    LogCapture log;
    auto origin = lm_desktop::settings::read(file);
    if (c.origin) {
      // `ASSERT` stops this case before `href()` would be called on an empty result, and the
      // message names the failing body.
      ASSERT_TRUE(origin) << (c.body ? c.body : "(no file)");
      EXPECT_EQ(origin->href(), c.origin);
    } else {
      EXPECT_FALSE(origin) << (c.body ? c.body : "(no file)");
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(SettingsRead, UnreadableFileIsNoOrganization) {
  TempFolder dir;
  // The path exists, but as a directory, so opening it as a file fails and `read` must treat it
  // like a missing file.
  std::filesystem::create_directory(dir.path() / "settings.json");  // a folder cannot be read as a file
  EXPECT_FALSE(lm_desktop::settings::read(dir.path() / "settings.json"));
}

TEST(SettingsRead, OnlyARegularFileOfAtMostTheLimitIsRead) {
  namespace fs = std::filesystem;
  const std::string record = "{\"origin\":\"https://org.example.com/\"}";
  // White space after the record pads the file to the size wanted.
  const auto padded = [&](std::size_t size) { return record + std::string(size - record.size(), ' '); };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool known;
  };
  const Case cases[] = {
      {"a regular file", [&](const fs::path& f) { std::ofstream(f) << record; }, true},
      {"a file of exactly the limit", [&](const fs::path& f) { std::ofstream(f) << padded(lm_desktop::settings::size_limit); }, true},
      {"a link to a regular file",
       [&](const fs::path& f) {
         // The link target sits in the same `TempFolder`, so both files go away with it.
         std::ofstream(f.parent_path() / "real.json") << record;
         fs::create_symlink(f.parent_path() / "real.json", f);
       },
       true},
      {"a file one byte over the limit", [&](const fs::path& f) { std::ofstream(f) << padded(lm_desktop::settings::size_limit + 1); }, false},
      {"a FIFO nobody writes", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, false},
      {"a link to an endless device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    c.make(file);
    LogCapture log;
    // `unless_blocked` gives an empty outer optional when the call did not return; otherwise it
    // wraps `read`'s own optional origin.
    auto read = testing_support::unless_blocked(file, [&] { return lm_desktop::settings::read(file); });
    if (!read) {
      ADD_FAILURE() << c.what << " blocked start-up";
      // With no result there is nothing to compare, so the case is counted as failed and skipped.
      continue;
    }
    auto& origin = *read;
    EXPECT_EQ(origin.has_value(), c.known) << c.what;
    if (origin) {
      EXPECT_EQ(origin->href(), "https://org.example.com/");
    }
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
}

TEST(SettingsSave, OverlappingSavesBothSucceedAndOneWholeRecordRemains) {
  // Two connects may save at the same moment.
  TempFolder dir;
  // The `config` folder does not exist yet, so `save` has to create the parent folder itself.
  const auto file = dir.path() / "config" / "settings.json";
  const auto a = *support::Url::parse("https://a.example.com/");
  // The long host and the port make b's record much longer than a's, so an interleaved or torn
  // write would show up as a record that does not parse.
  const auto b = *support::Url::parse("https://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example.com:8443/");
  std::promise<void> go;
  auto start = go.get_future().share();
  auto saving = [&](const support::Url& origin) {
    return std::async(std::launch::async, [&, start] {
      start.wait();
      int failed = 0;
      // Each failed `save` adds one; both totals must be zero.
      for (int i = 0; i < 40; ++i) failed += lm_desktop::settings::save(file, origin) ? 0 : 1;
      return failed;
    });
  };
  auto first = saving(a);
  auto second = saving(b);
  go.set_value();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  auto known = lm_desktop::settings::read(file);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->href() == a.href() || known->href() == b.href()) << known->href();
  std::vector<std::string> names;
  // Listing the folder shows that `save` leaves no helper files beside `settings.json`.
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

}  // namespace
