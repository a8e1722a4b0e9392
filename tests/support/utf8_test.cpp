#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace utf8 = support::utf8;
using namespace std::string_view_literals;

namespace {

// The bytes as hex, so that a failing case says which one it was.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4U];
    out += kHex[c & 0xFU];
  }
  return out;
}

const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

TEST(Utf8Decode, ReadsOneCharacterOrTheLongestBrokenStartOfOne) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool complete;
    char32_t value;
  } cases[] = {
      {"A"sv, 1, true, U'A'},
      {"\0"sv, 1, true, 0},
      // The first and last character of each length.
      {"\xC2\x80", 2, true, 0x80},
      {"\xDF\xBF", 2, true, 0x7FF},
      {"\xE0\xA0\x80", 3, true, 0x800},
      {"\xEF\xBF\xBF", 3, true, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, true, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF},
      // Only its own bytes, whatever follows.
      {"\xE2\x80\xA8x", 3, true, 0x2028},
      {"\xC3\xA9\xC3\xA9", 2, true, 0xE9},
      // Around the surrogates.
      {"\xED\x9F\xBF", 3, true, 0xD7FF},
      {"\xEE\x80\x80", 3, true, 0xE000},
      // Never a start: a continuation byte, the leads of overlong two-byte forms, leads above F4.
      {"\x80", 1, false, 0},
      {"\xBF\xBF", 1, false, 0},
      {"\xC0\x80", 1, false, 0},
      {"\xC1\xBF", 1, false, 0},
      {"\xF5\x80\x80\x80", 1, false, 0},
      {"\xFF", 1, false, 0},
      // Overlong, surrogate and too large: the second byte is out of the lead's range.
      {"\xE0\x9F\xBF", 1, false, 0},
      {"\xF0\x8F\xBF\xBF", 1, false, 0},
      {"\xED\xA0\x80", 1, false, 0},
      {"\xED\xBF\xBF", 1, false, 0},
      {"\xF4\x90\x80\x80", 1, false, 0},
      // Cut off by the end of the text or by a byte that cannot go on.
      {"\xC3", 1, false, 0},
      {"\xE2\x82", 2, false, 0},
      {"\xF0\x9F\x98", 3, false, 0},
      {"\xE2\x28\xA1", 1, false, 0},
      {"\xF0\x9F\x41", 2, false, 0},
      {"\xF0\x9F\x98\xC3\xA9", 3, false, 0},
  };
  for (const auto& c : cases) {
    const utf8::Sequence read = utf8::decode(c.bytes, 0);
    EXPECT_EQ(read.length, c.length) << hex(c.bytes);
    EXPECT_EQ(read.complete, c.complete) << hex(c.bytes);
    EXPECT_EQ(read.value, c.value) << hex(c.bytes);
    // The same character read from the middle of a longer text.
    const std::string inside = "ab" + std::string(c.bytes);
    const utf8::Sequence again = utf8::decode(inside, 2);
    EXPECT_EQ(again.length, c.length) << hex(c.bytes);
    EXPECT_EQ(again.complete, c.complete) << hex(c.bytes);
  }
}

TEST(Utf8Valid, RefusesWhatTheLossyDisplayReplaces) {
  const std::string r = kReplacement;
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string shown;
  } cases[] = {
      {"", true, ""},
      {"abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"nul\0inside"sv, true, std::string("nul\0inside"sv)},
      {"\x80", false, r},
      {"\xC3", false, r},
      {"\xFF", false, r},
      // Each byte that cannot start a character is one replacement.
      {"\xC0\x80", false, r + r},
      {"\xE0\x80\x80", false, r + r + r},
      {"\xED\xA0\x80", false, r + r + r},
      {"\xF4\x90\x80\x80", false, r + r + r + r},
      {"\xF5\x80\x80\x80", false, r + r + r + r},
      // A character cut off is one replacement, and what stopped it is read again.
      {"a\xF0\x9F\x98" "b", false, "a" + r + "b"},
      {"\xE2\x28\xA1", false, r + "(" + r},
      {"caf\xC3\xA9\xE9", false, "caf\xC3\xA9" + r},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, r + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.bytes), c.valid) << hex(c.bytes);
    EXPECT_EQ(utf8::lossy(c.bytes), c.shown) << hex(c.bytes);
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.bytes))) << hex(c.bytes);
  }
}

TEST(Utf8WhiteSpace, IsTheUnicodeWhiteSpaceProperty) {
  // Every code point with the property; U+180E lost it in Unicode 6.3, U+200B and U+FEFF never had it.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t next = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool listed = next < std::size(white) && white[next] == c;
    if (listed) ++next;
    ASSERT_EQ(utf8::white_space(c), listed) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Utf8Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view bytes;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"acme", "acme"},
      {"  a b  ", "a b"},
      {"\xC2\xA0\xE3\x80\x80" "acme\xE2\x80\xA8", "acme"},
      {"\xC2\x85x\xE1\x9A\x80", "x"},
      // Not white space: the zero-width space and the byte order mark.
      {"\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF"},
      // Ill-formed bytes are kept like any other character.
      {"\xFF acme \xC2", "\xFF acme \xC2"},
      {" \x80 ", "\x80"},
      {"\xC2\x85\x80", "\x80"},
      {" \xE2\x80 ", "\xE2\x80"},
      {"\xE2\x80\xA8\xE2\x80", "\xE2\x80"},
      // A white space character's last bytes alone are not white space.
      {"x\x80\xA8", "x\x80\xA8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(utf8::trim(c.bytes)), hex(c.trimmed)) << hex(c.bytes);
  }
}
