/*
 * Tests lm_desktop::browser, where commands turns a BROWSER-style value into a list of programs
 * with arguments and open runs them. The open tests put a private bin folder first on PATH. There,
 * links to a recording script or small shell scripts stand in for browsers and xdg-open, and each
 * run appends a tab-separated line of the called name and its arguments to the file named by
 * RECORD_BROWSER_LOG. Entries are tried in order, and a program that does not start is logged and
 * skipped. When no entry starts, xdg-open runs, and its failure becomes open's error.
 */
#include "lm_desktop/browser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "helpers.hpp"

using lm_desktop::browser::Command;
using namespace testing_helpers;

namespace {

constexpr const char* url = "https://example.test/a?b=c";

TEST(BrowserCommands, ParsesEntries) {
  struct Case {
    const char* value;
    std::vector<Command> expected;
  };
  // Entries split on ':' and words on white space. Each "%s", even inside an argument, becomes the
  // URL. An entry with no "%s" argument gets the URL appended, so "%sprog one" keeps its program
  // name as written and ends with "one" and the URL. Empty entries vanish.
  const Case cases[] = {
      {"firefox", {{"firefox", {url}}}},
      {"open -a Safari %s", {{"open", {"-a", "Safari", url}}}},
      {"x --first=%s --again=%s%s", {{"x", {std::string("--first=") + url, std::string("--again=") + url + url}}}},
      {"%sprog one", {{"%sprog", {"one", url}}}},
      {"  a\t b  ", {{"a", {"b", url}}}},
      {"a\u00a0b\u3000c", {{"a", {"b", "c", url}}}},  // Unicode white space separates too
      {"first:second %s", {{"first", {url}}, {"second", {url}}}},
      {"::one:: :", {{"one", {url}}}},
      {":", {}},
      {" ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lm_desktop::browser::commands(c.value, url), c.expected) << '"' << c.value << '"';
  }
}

// Programs on a private PATH that record their calls through the recording fixture.
class BrowserOpen : public ::testing::Test {
 protected:
  // The private folder comes before the inherited PATH, so its programs shadow installed ones with
  // the same name.
  BrowserOpen()
      : path_("PATH", bin().string() + ":" + std::getenv("PATH")),
        log_var_("RECORD_BROWSER_LOG", (dir_.path() / "calls").string()) {}

  std::filesystem::path bin() const { return dir_.path() / "bin"; }

  void program(const std::string& name) {
    std::filesystem::create_directories(bin());
    // Every name links to the same recording script, and its record starts with the name it was
    // called by, as the expected lines show.
    std::filesystem::create_symlink(std::filesystem::path(LARKMOOR_FIXTURES) / "record_browser.sh", bin() / name);
  }
  void script(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(bin());
    std::ofstream(bin() / name) << "#!/bin/sh\n" << body << "\n";
    // Owner permissions include execute, so the shell script can be started by name from PATH.
    std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
  }

  std::vector<std::string> calls() const { return lines_of(dir_.path() / "calls"); }
  // Polls rather than reading once, since open may answer before a program started from BROWSER
  // has written its record.
  bool called(std::size_t n) const {
    return eventually([&] { return calls().size() >= n; });
  }

  TempFolder dir_;
  EnvVar path_;
  EnvVar log_var_;
};

TEST_F(BrowserOpen, OneProgramGetsTheUrlAsItsOnlyArgument) {
  program("lm-browser");
  EnvVar browser("BROWSER", "lm-browser");
  LogCapture log;
  ASSERT_TRUE(lm_desktop::browser::open(url));
  ASSERT_TRUE(called(1));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("lm-browser\t") + url});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BrowserOpen, PlaceholderArgumentsAreFilledIn) {
  program("lm-open");
  EnvVar browser("BROWSER", "lm-open -a Browser %s");
  ASSERT_TRUE(lm_desktop::browser::open(url));
  ASSERT_TRUE(called(1));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("lm-open\t-a\tBrowser\t") + url});
}

TEST_F(BrowserOpen, MissingProgramIsLoggedAndTheNextOneRuns) {
  program("lm-second");
  EnvVar browser("BROWSER", "lm-no-such-browser %s:lm-second");
  LogCapture log;
  ASSERT_TRUE(lm_desktop::browser::open(url));
  ASSERT_TRUE(called(1));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("lm-second\t") + url});
  auto warnings = log.with("a browser in BROWSER did not start");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("lm_desktop::browser"), std::string::npos);
  EXPECT_NE(warnings[0].find("program=lm-no-such-browser"), std::string::npos);
  EXPECT_NE(warnings[0].find("err="), std::string::npos);
}

TEST_F(BrowserOpen, EmptyEntriesFallBackToTheSystemOpenerWithoutWarning) {
  program("xdg-open");
  for (std::optional<std::string> value : {std::optional<std::string>(":"), std::optional<std::string>(" "),
                                           std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    // Clearing the record first lets each value's expectation see only its own call.
    std::filesystem::remove(dir_.path() / "calls");
    EnvVar browser("BROWSER", value);
    LogCapture log;
    ASSERT_TRUE(lm_desktop::browser::open(url));
    // The system opener is waited for, so its record is complete when open answers.
    EXPECT_EQ(calls(), std::vector<std::string>{std::string("xdg-open\t") + url});
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(BrowserOpen, AllBrowsersMissingFallsBackToTheSystemOpener) {
  program("xdg-open");
  EnvVar browser("BROWSER", "lm-gone-1:lm-gone-2");
  LogCapture log;
  ASSERT_TRUE(lm_desktop::browser::open(url));
  EXPECT_EQ(calls(), std::vector<std::string>{std::string("xdg-open\t") + url});
  // Each of the two missing entries warns once before the fallback runs.
  EXPECT_EQ(log.with("a browser in BROWSER did not start").size(), 2u);
}

TEST_F(BrowserOpen, FailingSystemOpenerIsAnError) {
  script("xdg-open", "exit 3");
  EnvVar browser("BROWSER", std::nullopt);
  auto result = lm_desktop::browser::open(url);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("xdg-open"), std::string::npos);
  // The opener's exit status 3 must appear in the error text.
  EXPECT_NE(result.error().find('3'), std::string::npos);
}

TEST_F(BrowserOpen, NoSystemOpenerIsAnError) {
  EnvVar browser("BROWSER", std::nullopt);
  // PATH now holds only the private folder, where no xdg-open was created, so no system opener can
  // be found.
  EnvVar only_private_path("PATH", bin().string());
  EXPECT_FALSE(lm_desktop::browser::open(url));
}

TEST_F(BrowserOpen, ProgramsGetTheStandardStreamsAndNothingElse) {
  const auto fixture = std::filesystem::path(LARKMOOR_FIXTURES) / "list_fds.sh";
  std::filesystem::create_directories(bin());
  std::filesystem::create_symlink(fixture, bin() / "lm-list-fds");
  std::filesystem::create_symlink(fixture, bin() / "xdg-open");
  // What a careless library would leave open: a descriptor without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Both launch paths are checked: an entry from BROWSER, and the system opener when BROWSER is
  // unset.
  for (std::optional<std::string> value : {std::optional<std::string>("lm-list-fds"), std::optional<std::string>()}) {
    SCOPED_TRACE(value.value_or("the system opener"));
    const auto listed = dir_.path() / "fds";
    std::filesystem::remove(listed);
    EnvVar browser("BROWSER", value);
    EnvVar out("LIST_FDS_OUT", listed.string());
    ASSERT_TRUE(lm_desktop::browser::open(url));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(listed); }));
    // A list of just 0, 1 and 2 means the leaked descriptor did not reach the started program.
    EXPECT_EQ(lines_of(listed), (std::vector<std::string>{"0", "1", "2"}));
  }
  ::close(leaked);
}

}  // namespace
