/*
 * Checks the logging support: how a filter text of comma-separated `target=level` directives is
 * parsed and then decides whether a target at a level is written, how the environment picks the
 * filter and colour, how one line is formatted, and how installed settings plus a capture vector
 * route the lines that get written. Only `LogWrite` touches global state; it installs settings and
 * a capture sink, and it clears the sink before asserting.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using support::log::Filter;
using support::log::Level;

namespace {

// One filter text, a target and level to ask about, and whether a line there is expected to be
// written.
struct FilterCase {
  const char* filter;
  const char* target;
  Level level;
  bool written;
};

// The cases show the rules. A directive covers its target and that target's `::` children, but not
// names that only share leading letters (`lm_desktop_extra`). The most specific matching directive
// wins, a bare level is the default for unmatched targets, and with no bare level unmatched
// targets are dropped. Level names ignore case, and `off` silences a target even under a trace
// default. Example: for `lm_desktop::sign_in::x` the directive `lm_desktop::sign_in=warn` beats
// `lm_desktop=debug`, so Warn passes and Info would not.
TEST(LogFilter, LongestPrefixDecides) {
  const FilterCase cases[] = {
      {"lm_desktop=info", "lm_desktop", Level::Info, true},
      {"lm_desktop=info", "lm_desktop::sign_in", Level::Warn, true},
      {"lm_desktop=info", "lm_desktop::sign_in", Level::Debug, false},
      {"lm_desktop=info", "lm_local::api", Level::Error, false},
      {"lm_desktop=info", "lm_desktop_extra", Level::Error, false},
      {"debug", "lm_local::chrome", Level::Debug, true},
      {"debug", "anything", Level::Trace, false},
      {"info,lm_local=debug", "lm_local::api", Level::Debug, true},
      {"info,lm_local=debug", "lm_desktop", Level::Debug, false},
      {"lm_desktop=debug,lm_desktop::sign_in=warn", "lm_desktop::sign_in", Level::Info, false},
      {"lm_desktop=debug,lm_desktop::sign_in=warn", "lm_desktop::sign_in::x", Level::Warn, true},
      {"lm_desktop=debug,lm_desktop::sign_in=warn", "lm_desktop::update", Level::Debug, true},
      {"trace,lm_desktop=off", "lm_desktop", Level::Error, false},
      {"WARN", "x", Level::Warn, true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Assert rather than expect, so that `f` is never dereferenced when parsing failed.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.written) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, RefusedValues) {
  // Refused are blank text, unknown level names, a directive with no target, a target containing a
  // space, and a list made only of empty entries.
  for (const char* bad : {"", " ", "lm_desktop=loud", "verbose", "=info", "a b=info", ",,"}) {
    EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
  }
}

// The fallback acts like `lm_desktop=info`: children at Info pass, Debug is dropped, and other
// targets are dropped even at Warn.
TEST(LogFilter, FallbackIsDesktopInfo) {
  auto f = Filter::fallback();
  EXPECT_TRUE(f.enabled("lm_desktop::kept", Level::Info));
  EXPECT_FALSE(f.enabled("lm_desktop", Level::Debug));
  EXPECT_FALSE(f.enabled("lm_local::chrome", Level::Warn));
}

// An unset or unparsable `LARKMOOR_LOG` both give the fallback filter (Debug not written) instead
// of an error. A non-empty `NO_COLOR` turns colour off, while one that is set but empty leaves it
// on.
TEST(LogEnvironment, FilterAndColour) {
  struct Case {
    const char* log;  // nullptr: unset
    const char* no_color;
    bool debug_written;
    support::log::Colour colour;
  } cases[] = {
      {nullptr, nullptr, false, support::log::Colour::On},
      {"lm_desktop=debug", "", true, support::log::Colour::On},
      {"not a filter", "1", false, support::log::Colour::Off},
      {"debug", "yes", true, support::log::Colour::Off},
  };
  for (const auto& c : cases) {
    c.log ? setenv("LARKMOOR_LOG", c.log, 1) : unsetenv("LARKMOOR_LOG");
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    auto s = support::log::from_environment();
    EXPECT_EQ(s.filter.enabled("lm_desktop", Level::Debug), c.debug_written) << (c.log ? c.log : "unset");
    EXPECT_EQ(s.colour, c.colour);
  }
  // The environment is process-wide, so both variables are removed to keep them from leaking into
  // later tests.
  unsetenv("LARKMOOR_LOG");
  unsetenv("NO_COLOR");
}

// Fields come after the message as space-separated `key=value`, with integers written as digits.
TEST(LogFormat, FieldsFollowTheMessage) {
  auto line = support::log::format(Level::Info, "lm_desktop", "starting",
                                   {{"origin", "None"}, {"loopback", 4711}}, support::log::Colour::Off);
  EXPECT_NE(line.find(" INFO lm_desktop: starting origin=None loopback=4711"), std::string::npos) << line;
  // The line starts with the timestamp. A four-digit year puts the dash at index 4, and the 19
  // characters up to the seconds plus a dot and six digits put `Z` at index 26.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line.find('Z'), 26u) << line;  // RFC 3339 UTC with microseconds
}

// Newlines in the message or in values never reach the output raw. A value with a space or newline
// is quoted with `\n` escaped, and an empty value is written as `""` so that it stays visible.
TEST(LogFormat, ValuesFromOutsideCannotForgeLines) {
  auto line = support::log::format(Level::Warn, "t", "one\ntwo", {{"err", "a b\nERROR x"}, {"empty", ""}},
                                   support::log::Colour::Off);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"(err="a b\nERROR x")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(empty="")"), std::string::npos) << line;
}

TEST(LogFormat, ColourCodesOnlyWhenAsked) {
  auto plain = support::log::format(Level::Error, "t", "m", {}, support::log::Colour::Off);
  auto coloured = support::log::format(Level::Error, "t", "m", {}, support::log::Colour::On);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // `ESC[31m` is the ANSI red foreground code used for Error.
  EXPECT_NE(coloured.find("\x1b[31m"), std::string::npos);
}

// `install` sets the global filter and colour, and `capture_into` sends written lines to the
// vector until it is given `nullptr`. Under `lm_desktop=info` only the Info line passes, and
// `lm_local` has no directive and no default, so even its Error is dropped. Capture is switched
// off before `lines` can go out of scope.
TEST(LogWrite, FilteredAndCaptured) {
  std::vector<std::string> lines;
  support::log::install({*Filter::parse("lm_desktop=info"), support::log::Colour::Off});
  support::log::capture_into(&lines);
  support::log::info("lm_desktop", "kept");
  support::log::debug("lm_desktop", "dropped");
  support::log::error("lm_local::api", "dropped too");
  support::log::capture_into(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("lm_desktop: kept"), std::string::npos);
}

}  // namespace
