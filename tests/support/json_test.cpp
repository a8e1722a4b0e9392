/*
 * Tests the support::json library with gtest. It covers strict parsing of one JSON value, reading
 * records from either an object or a positional array through Member tables, the typed value
 * readers, quoting for messages, and the sorted, compact and pretty writers. It also covers
 * rewrite_sorted, which writes sorted text straight from the input, optionally into Pieces that
 * can borrow spans of that input. The three record helpers build Member tables whose callbacks
 * write into a caller's struct captured by reference, so that struct must outlive the read call.
 * Most tests are case tables, and error messages are compared as exact text.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace json = support::json;
using Presence = json::Member::Presence;

namespace {

// The settings record: one optional text.
struct Settings {
  // Stays nullopt both when the member is absent and when it is JSON null, as the reading cases
  // check.
  std::optional<std::string> origin;
};

// The single member is Optional, yet the array form "[]" is refused with an invalid length, so an
// Optional member still counts toward the required array length.
support::Status<json::Error> read_settings(std::string_view text, Settings& s) {
  // The table's order is the positional order used when the record arrives as an array: here
  // element 0 goes to origin.
  const json::Member members[] = {
      {"origin", Presence::Optional, [&](const json::Value& v) { return json::read_optional_string(v, s.origin); }},
  };
  return json::read_record_text(text, "Settings", members);
}

// A record with defaults everywhere, read in both forms, with a list member.
struct Feed {
  // Each field keeps the value set here when its member is absent, since all four members are
  // Defaulted.
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed = false;
  bool insecure = false;
};

// With every member Defaulted, both "{}" and "[]" are accepted and leave the defaults in place; in
// array form the elements fill endpoints, pubkey, requireSignedVersion and
// dangerousInsecureTransportProtocol in that order.
support::Status<json::Error> read_feed(std::string_view text, Feed& f) {
  const json::Member members[] = {
      {"endpoints", Presence::Defaulted,
       [&](const json::Value& v) {
         // Clearing first makes the list hold only this value's elements, even when the same Feed
         // is read more than once.
         f.endpoints.clear();
         return json::read_array(v, [&](const json::Value& e) {
           std::string s;
           // An element's error is returned as the callback's result, so read_array reports it; a
           // non-string element gives "expected a string".
           if (auto st = json::read_string(e, s); !st) return st;
           f.endpoints.push_back(std::move(s));
           // An Ok status lets read_array go on to the next element.
           return support::Status<json::Error>(support::Ok{});
         });
       }},
      {"pubkey", Presence::Defaulted, [&](const json::Value& v) { return json::read_string(v, f.pubkey); }},
      {"requireSignedVersion", Presence::Defaulted, [&](const json::Value& v) { return json::read_bool(v, f.require_signed); }},
      {"dangerousInsecureTransportProtocol", Presence::Defaulted,
       [&](const json::Value& v) { return json::read_bool(v, f.insecure); }},
  };
  return json::read_record_text(text, "Feed", members);
}

// A record with two required texts ("session", "folder").
struct Ask {
  // Both members are Required: an object missing one gives "missing field", and an array shorter
  // than two gives an invalid length naming two elements.
  std::string session, folder;
};

support::Status<json::Error> read_ask(std::string_view text, Ask& a) {
  const json::Member members[] = {
      {"session", Presence::Required, [&](const json::Value& v) { return json::read_string(v, a.session); }},
      {"folder", Presence::Required, [&](const json::Value& v) { return json::read_string(v, a.folder); }},
  };
  return json::read_record_text(text, "Ask", members);
}

// A success becomes the text "<ok>", so a case that expected an error but passed fails with a
// readable value; s.error() is only read when s holds an error.
std::string error_of(const support::Status<json::Error>& s) { return s ? std::string("<ok>") : s.error(); }

}  // namespace

TEST(JsonParse, AcceptsAndRefusesByTheStrictRules) {
  struct Case {
    std::string text;
    // Cases with an empty expected error must parse; all the others must fail with exactly this
    // message.
    std::string error;  // empty: accepted
  };
  // Texts holding a NUL are built with an explicit length, because a plain literal would end at
  // the NUL. A NUL after a complete value counts as trailing characters; inside a value it gives
  // "expected value".
  const Case cases[] = {
      {"[]", ""},
      {" \t\r\n{\"a\": [1, 2.5, null, true]} \n", ""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", ""},
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"[{\"x\":{\"k\":1,\"k\":1}}]", "duplicate field `k`"},
      {"{\"a\":{\"k\":1},\"b\":{\"k\":1}}", ""},  // the same key in two objects is fine
      {"\xEF\xBB\xBF{}", "expected value"},
      {"[] x", "trailing characters"},
      {"[][]", "trailing characters"},
      {"{} \f", "trailing characters"},  // form feed is no JSON white space
      {"", "EOF while parsing a value"},
      {"[1,", "EOF while parsing a value"},
      {"\"\xC3\x28\"", "invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},   // a surrogate in UTF-8
      {"\"\xC0\xAF\"", "invalid unicode code point"},       // overlong
      {"\"\\ud800\"", "invalid unicode code point"},       // lone surrogate escape
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"nul", "expected value"},
      {"{'a':1}", "expected value"},
      {"[1,]", "expected value"},
      {std::string("[1]\0", 4), "trailing characters"},
      {std::string("[1\0]", 4), "expected value"},
      {std::string("\"a\0\"", 4), "expected value"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, so r.error() on the next line is never read from a success.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, RefusesWhatIsNotJson) {
  // Every text must be refused under both duplicate policies, which shows LastWins relaxes only
  // duplicate keys and no syntax rule.
  for (const char* bad : {"01", "1.", ".5", "+1", "-", "1e", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{1:2}", "\"\\x\"", "\"\\u12\"",
                          "tru", "NaN", "Infinity", "[\"\t\"]", "/* c */ 1", "1 // c", "[", "]", "{\"a\":1,}", "\"abc"}) {
    EXPECT_FALSE(json::parse(bad).has_value()) << bad;
    EXPECT_FALSE(json::parse(bad, json::Duplicates::LastWins).has_value()) << bad;
  }
}

TEST(JsonParse, LimitsTheNestingDepth) {
  // Builds depth n, for example nested(2) is "[[]]".
  const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // Depth 127 parses and 128 fails, so the limit lies exactly between them.
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(nested(200000)).has_value());
}

// In object form, unknown members are skipped, but their values must still be well-formed JSON.
// Inside a skipped value, duplicate keys, out-of-range numbers, depth 300 and a 400-digit number
// all pass, while a lone surrogate escape or bad syntax still refuses the whole text.
TEST(JsonRecord, SettingsReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;
    std::string error;
  };
  // A case with an empty error must succeed with this origin; otherwise only the message is
  // compared and origin is ignored.
  const Case cases[] = {
      {R"({"origin":"https://a.example/"})", "https://a.example/", ""},
      {R"({"origin":null})", std::nullopt, ""},
      {"{}", std::nullopt, ""},
      {R"({"other":[1,{"x":2}],"origin":"b.example"})", "b.example", ""},
      {R"(["https://c.example/"])", "https://c.example/", ""},
      {"[null]", std::nullopt, ""},
      {"[]", std::nullopt, "invalid length 0, expected struct Settings with 1 element"},
      {R"(["a","b"])", std::nullopt, "trailing characters"},
      {R"({"origin":"a","origin":"b"})", std::nullopt, "duplicate field `origin`"},
      // An unknown member's value only has to be JSON.
      {R"({"x":1,"origin":"a","x":2})", "a", ""},
      {R"({"x":{"k":1,"k":2},"origin":"a"})", "a", ""},
      {R"({"x":[1e999,-1e999],"y":{"z":[{"k":1,"k":[]}]},"origin":"a"})", "a", ""},
      {R"({"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"origin":"a"})", "a", ""},
      {R"({"x":[1,2,"origin"],"origin":"a"})", "a", ""},  // a text in a skipped value is no key
      {R"({"x":{"origin":"b"},"origin":"a"})", "a", ""},
      {R"({"x":{"origin":"b"}})", std::nullopt, ""},
      {R"({"x":[1,,2],"origin":"a"})", std::nullopt, "expected value"},
      {R"({"x":1e999.5,"origin":"a"})", std::nullopt, "expected value"},
      {R"({"x":"1e999","origin":"1e999"})", "1e999", ""},
      {R"({"x":-1E+999,"origin":"a","n":)" + std::string(400, '9') + "}", "a", ""},
      {R"({"x":"\ud800","origin":"a"})", std::nullopt, "invalid unicode code point"},
      // The known member's value keeps every rule.
      {R"({"origin":1e999})", std::nullopt, "number out of range"},
      {R"({"origin":{"k":1,"k":2}})", std::nullopt, "duplicate field `k`"},
      {R"(["a",1e999])", std::nullopt, "number out of range"},
      {"\xEF\xBB\xBF{\"origin\":\"a\"}", std::nullopt, "expected value"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct Settings"},
      {"null", std::nullopt, "invalid type: null, expected struct Settings"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct Settings"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Settings"},
      {R"({"origin":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"origin":-2.5})", std::nullopt, "invalid type: floating point `-2.5`, expected a string"},
      {R"({"origin":[]})", std::nullopt, "invalid type: sequence, expected a string"},
      {R"({"origin":{}})", std::nullopt, "invalid type: map, expected a string"},
      {R"({"origin":"a"} x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    // A fresh Settings per case, so an origin from an earlier case cannot pass a later check.
    Settings s;
    auto r = read_settings(c.text, s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
      EXPECT_EQ(s.origin, c.origin) << c.text;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, DefaultedMembersInBothForms) {
  Feed f;
  // Status is tested as a bool here; "extra" is ignored, and members may come in any order.
  ASSERT_TRUE(read_feed(R"({"pubkey":"k","extra":1,"endpoints":["https://u/"]})", f));
  EXPECT_EQ(f.pubkey, "k");
  EXPECT_EQ(f.endpoints, std::vector<std::string>{"https://u/"});
  EXPECT_FALSE(f.require_signed);

  Feed g;
  // Three elements fill the first three members in table order; the fourth member, insecure, is
  // missing and keeps false.
  ASSERT_TRUE(read_feed(R"([["a","b"],"key",true])", g));  // missing trailing values keep defaults
  EXPECT_EQ(g.endpoints, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.pubkey, "key");
  EXPECT_TRUE(g.require_signed);
  EXPECT_FALSE(g.insecure);

  Feed h;
  // An empty array is accepted because no member is required.
  EXPECT_TRUE(read_feed("[]", h));
  // Five elements for four members: the surplus is reported as trailing characters, which classify
  // counts as a syntax fault.
  EXPECT_EQ(error_of(read_feed(R"([[],"",false,false,1])", h)), "trailing characters");
  EXPECT_EQ(error_of(read_feed(R"("x")", h)), "invalid type: string \"x\", expected struct Feed");
  // The endpoints callback hands its value to read_array, whose type error names a sequence.
  EXPECT_EQ(error_of(read_feed(R"({"endpoints":"x"})", h)), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(error_of(read_feed(R"({"endpoints":[1]})", h)), "invalid type: integer `1`, expected a string");
  // A quoted "true" is a string, so read_bool refuses it; there is no conversion from text.
  EXPECT_EQ(error_of(read_feed(R"({"requireSignedVersion":"true"})", h)),
            "invalid type: string \"true\", expected a boolean");
}

// The first two cases succeed, object and array form, and must leave session "s" and folder "/f".
TEST(JsonRecord, RequiredMembers) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"folder":"/f","session":"s","x":null})", ""},
      {R"(["s","/f"])", ""},
      {R"({"session":"s"})", "missing field `folder`"},
      {R"(["s"])", "invalid length 1, expected struct Ask with 2 elements"},
      {R"({"session":"s","folder":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    Ask a;
    auto r = read_ask(c.text, a);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
      EXPECT_EQ(a.session, "s");
      EXPECT_EQ(a.folder, "/f");
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

// read_u64 takes only non-negative integers up to 18446744073709551615. A negative integer is an
// invalid value, while any number written with a fraction, even 1.0, or a string is an invalid
// type.
TEST(JsonRecord, UnsignedNumbers) {
  const struct {
    std::string text;
    std::string error;
    std::uint64_t value;
  } cases[] = {
      {"0", "", 0},
      {"18446744073709551615", "", 18446744073709551615ULL},
      {"-1", "invalid value: integer `-1`, expected u64", 0},
      {"1.5", "invalid type: floating point `1.5`, expected u64", 0},
      {"1.0", "invalid type: floating point `1.0`, expected u64", 0},
      {"\"7\"", "invalid type: string \"7\", expected u64", 0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // out starts at 99; the failing cases do not check it.
    std::uint64_t out = 99;
    auto r = json::read_u64(*v, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

TEST(JsonDescribe, QuotesStringsWithEscapes) {
  EXPECT_EQ(json::quote("abc"), "\"abc\"");
  EXPECT_EQ(json::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json::quote(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(json::quote("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(json::quote("\xC2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(json::quote("\xC3\xA9"), "\"\xC3\xA9\"");
  // An invalid byte does not make quote fail; the byte comes out as the three bytes shown instead.
  EXPECT_EQ(json::quote("\xFF"), "\"\xEF\xBF\xBD\"");
}

// write_sorted emits compact text with keys sorted at every level. A value parsed as floating
// point keeps a fraction or exponent, so 1E2 becomes 100.0. Integers that fit a signed or unsigned
// 64-bit range are written exactly, and larger ones become a double.
TEST(JsonWrite, SortedCompact) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null ] } )", R"({"a":[true,null],"b":1})"},
      {R"({"z":{"y":1,"x":{"d":0,"c":0}},"a":0})", R"({"a":0,"z":{"x":{"c":0,"d":0},"y":1}})"},
      // byte order: upper case before lower case, non-ASCII last
      {R"({"é":1,"z":2,"Z":3,"":4})", R"({"":4,"Z":3,"z":2,"é":1})"},
      {R"(["é/\u00e9\/", "\u0001\u001f\b\f\n\r\t\"\\", "\u007f"])",
       "[\"\xC3\xA9/\xC3\xA9/\",\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\\",\"\x7f\"]"},
      {"[1.0, 0.5, -0.0, 1e30, 1.234e33, 1e-7, 0.001234, 12.34, 1E2, 1e16, 1e17, 123456789012345678901234567890]",
       "[1.0,0.5,-0.0,1e30,1.234e33,1e-7,0.001234,12.34,100.0,1e16,1e17,1.2345678901234568e29]"},
      {"[-9223372036854775808, 18446744073709551615, 0, -1]", "[-9223372036854775808,18446744073709551615,0,-1]"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(json::write_sorted(*v), c.out) << c.in;
  }
  // The Value is built from bytes directly, bypassing parse, so an invalid byte reaches the
  // writer; it is written as the three bytes shown and no error is raised.
  EXPECT_EQ(json::write_sorted(json::Value("\xFF")), "\"\xEF\xBF\xBD\"");
  // A non-finite double has no JSON form and is written as null.
  EXPECT_EQ(json::write_sorted(json::Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, CompactKeepsTheCallersOrder) {
  // Ordered keeps insertion order, and write_compact preserves it with no sorting.
  json::Ordered v = {{"origin", "o"}, {"project", "p"}, {"name", "n"}, {"path", "/x"}};
  EXPECT_EQ(json::write_compact(json::Ordered::array({v})), R"([{"origin":"o","project":"p","name":"n","path":"/x"}])");
}

// Answers written by hand must read as the library's own dump wrote them.
TEST(JsonWrite, AppendedStringsMatchTheLibrarysDump) {
  // Covers the empty text, quotes, control bytes including NUL, DEL, multi-byte text and a long
  // run ending in a backslash.
  const std::string texts[] = {
      "",
      "/home/ada/Projects/atlas",
      "https://acme.example/",
      "quote \" and backslash \\ inside",
      std::string("\x01\x1f\b\f\n\r\t\0end", 12),
      "\x7f",
      "caf\xC3\xA9 / \xE2\x82\xAC / \xF0\x9F\x98\x80",
      "\"" + std::string(300, 'x') + "\\",
  };
  for (const auto& text : texts) {
    std::string out = "[";
    json::append_string(out, text);
    out += ']';
    // The hand-built array must equal the library's dump byte for byte, escapes included.
    EXPECT_EQ(out, json::Ordered::array({text}).dump()) << text;
  }
  // Unlike write_sorted, append_string throws std::invalid_argument on invalid UTF-8, including
  // surrogates and overlong forms.
  for (const std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    std::string out;
    EXPECT_THROW(json::append_string(out, bad), std::invalid_argument);
  }
}

// write_pretty indents by two spaces, separates key and value with ": ", keeps empty containers as
// "[]" and "{}", and adds no final newline.
TEST(JsonWrite, PrettyFormOfTheBindingsFile) {
  EXPECT_EQ(json::write_pretty(json::Ordered::array()), "[]");
  EXPECT_EQ(json::write_pretty(json::Ordered::object()), "{}");
  json::Ordered binding = {{"origin", "https://a.example/"}, {"project", "p1"}, {"name", "Ünï \"q\""}, {"path", "/home/a/b"}};
  const std::string one = json::write_pretty(json::Ordered::array({binding}));
  EXPECT_EQ(one,
            "[\n"
            "  {\n"
            "    \"origin\": \"https://a.example/\",\n"
            "    \"project\": \"p1\",\n"
            "    \"name\": \"Ünï \\\"q\\\"\",\n"
            "    \"path\": \"/home/a/b\"\n"
            "  }\n"
            "]");
  const std::string two = json::write_pretty(json::Ordered::array({binding, binding}));
  // Two entries are joined by a comma directly after the closing brace and start on a new line.
  EXPECT_NE(two.find("  },\n  {\n"), std::string::npos);
  EXPECT_EQ(json::write_pretty(json::Ordered{{"origin", "https://a.example/"}}), "{\n  \"origin\": \"https://a.example/\"\n}");
  EXPECT_EQ(json::write_pretty(json::Ordered{{"a", json::Ordered::array()}, {"b", json::Ordered::object()}}),
            "{\n  \"a\": [],\n  \"b\": {}\n}");
}

// Both the sorted text and the pretty text of an Ordered parse must parse back to a Value equal to
// the one first read.
TEST(JsonWrite, RoundTripsWhatItParses) {
  const std::string texts[] = {
      R"({"a":[1,2,{"b":null}],"c":"\u2028x"})",
      R"([0.1,2.5e-8,3.0,-7,"\\"])",
  };
  for (const auto& t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v.has_value());
    auto again = json::parse(json::write_sorted(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
    auto pretty = json::parse(json::write_pretty(json::Ordered::parse(t)));
    ASSERT_TRUE(pretty.has_value());
    EXPECT_EQ(*pretty, *v);
  }
}

TEST(JsonParse, DuplicatesMayBeLeftToTheLastForFreeValues) {
  // With LastWins, each repeated key keeps the last value given, in nested objects too, so "a"
  // ends as 3 and "k" as 2.
  auto relayed = json::parse(R"({"a":1,"b":{"k":1,"k":2},"a":3})", json::Duplicates::LastWins);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(json::write_sorted(*relayed), R"({"a":3,"b":{"k":2}})");
  // Every other rule still holds.
  EXPECT_FALSE(json::parse("{} x", json::Duplicates::LastWins).has_value());
  EXPECT_FALSE(json::parse("\xEF\xBB\xBF{}", json::Duplicates::LastWins).has_value());
}

// classify sorts messages into two groups. Malformed text, trailing content, invalid UTF-8 and
// surplus array elements are Syntax. A duplicate key, a missing member, a wrong type, a short
// array or a wrong top-level type are Data.
TEST(JsonParse, ClassifiesSyntaxAndDataRefusals) {
  const struct {
    std::string text;
    json::Broken broken;
  } cases[] = {
      {"{", json::Broken::Syntax},
      {"[] x", json::Broken::Syntax},
      {"\"\xFF\"", json::Broken::Syntax},
      {R"(["s","/f","x"])", json::Broken::Syntax},  // more values than members: trailing characters
      {R"({"session":"s","session":"t","folder":"/f"})", json::Broken::Data},
      {R"({"session":"s"})", json::Broken::Data},
      {R"({"session":1,"folder":"/f"})", json::Broken::Data},
      {R"(["s"])", json::Broken::Data},
      {"5", json::Broken::Data},
  };
  for (const auto& c : cases) {
    Ask a;
    auto r = read_ask(c.text, a);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(json::classify(r.error()), c.broken) << c.text << ": " << r.error();
  }
}

TEST(JsonRecord, DateTimeMembers) {
  support::time::DateTime when;
  auto v = json::parse(R"(["2026-12-12T18:36:11.50+02:00", "2026-12-12", 5])");
  ASSERT_TRUE(v.has_value());
  // read_date_time needs a full date and time with an offset, and text() writes the fraction
  // without its trailing zero.
  ASSERT_TRUE(json::read_date_time((*v)[0], when));
  EXPECT_EQ(when.text(), "2026-12-12T18:36:11.5+02:00");
  // A date alone is a string of the right type but the wrong content, hence "invalid value"; a
  // number gives "invalid type".
  EXPECT_EQ(error_of(json::read_date_time((*v)[1], when)),
            "invalid value: string \"2026-12-12\", expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(error_of(json::read_date_time((*v)[2], when)),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

namespace {

// What reading a free value and writing it sorted gives: the text, or none when it is refused.
std::optional<std::string> read_then_written(const std::string& text) {
  // Parsing with LastWins matches rewrite_sorted, which accepts duplicate keys and keeps the last.
  auto value = json::parse(text, json::Duplicates::LastWins);
  if (!value) return std::nullopt;
  return json::write_sorted(*value);
}

}  // namespace

// rewrite_sorted must give the same optional text as parsing and then write_sorted. Keys sort by
// their decoded bytes, so an escaped and a plain spelling of one key count as duplicates. Only
// required characters are escaped, "-0" becomes the integer 0 while "-0.0" stays a double, and one
// past the 64-bit ranges becomes a double. 1e400 is refused while 1e-400 underflows to 0.0, and
// depth 128 is refused as in parse.
TEST(JsonRewrite, WritesWhatReadingThenWritingWould) {
  // Each case gives the expected text, or none for a refused one; the same must come from
  // reading the value and writing it.
  const struct {
    std::string text;
    std::optional<std::string> written;
  } cases[] = {
      // Order, blanks and keys given twice, also in objects that close before their parent.
      {" {\n\t\"type\" : \"hello\", \"b\": [ 1, {\"z\":1, \"a\": null} ], \"a\" : 2 }\r\n",
       R"({"a":2,"b":[1,{"a":null,"z":1}],"type":"hello"})"},
      {R"({"b":1,"a":{"k":1,"k":[3]},"a":3})", R"({"a":3,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"z":{"y":1,"x":{"q":1,"p":2}},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"z":{"x":{"p":2,"q":1},"y":1}})"},
      // Keys order by the bytes they stand for, not by how they were escaped.
      {R"({"A":1,"\n":2})", R"({"\n":2,"A":1})"},
      {R"({"\u0041":1,"A":2})", R"({"A":2})"},
      {R"({"\u00e9":1,"\u007f":2,"~":3})", "{\"~\":3,\"\x7f\":2,\"\xC3\xA9\":1}"},
      // Escapes: only what JSON requires is written escaped.
      {R"("\/\b\f\n\r\t\"\\\u0000\u001f\u0041")", R"("/\b\f\n\r\t\"\\\u0000\u001fA")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"\"\x7f\xC3\xA9\"", "\"\x7f\xC3\xA9\""},
      {R"("\ud83d")", std::nullopt},
      {R"("\ude00")", std::nullopt},
      {R"("\x")", std::nullopt},
      {"\"\x01\"", std::nullopt},
      {"\"\xC0\xAF\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},
      // Numbers: integers that fit stay, everything else as the shortest double.
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e5", "100000.0"},
      {"1E+2", "100.0"},
      {"10.50", "10.5"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"123456789012345.5", "123456789012345.5"},
      {"1234567890123456.5", "1234567890123456.5"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e400", std::nullopt},
      {"1e-400", "0.0"},
      // What is not one JSON value.
      {"", std::nullopt},
      {"{} {}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
      {std::string("\"a\0\"", 4), std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"tru", std::nullopt},
      {"\"abc", std::nullopt},
      {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
      {std::string(128, '[') + std::string(128, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Checking the helper too keeps the expected texts tied to what parse and write_sorted
    // produce.
    EXPECT_EQ(json::rewrite_sorted(c.text), c.written) << c.text;
    EXPECT_EQ(read_then_written(c.text), c.written) << c.text;
  }
}

// Long runs borrowed from the text read exactly as copied ones. A run ends at a byte the scan stops
// at (an escape, a character of several bytes, the closing quote), placed at every offset around
// the scan's blocks of 16 and 64 bytes, in runs long enough to be borrowed and about the length
// from which they are; borrowed runs move with their member when an object is put in order, go
// with a key given twice, and leave nothing behind in a text refused after them.
TEST(JsonRewrite, BorrowedRunsReadAsCopiedOnes) {
  // run(n, c) is n copies of c, by default 't'.
  const auto run = [](std::size_t n, char c = 't') { return std::string(n, c); };
  // Both runs are far above the borrow threshold, which the cases place between 16383 and 16384
  // bytes: 16384 borrows and 16383 does not.
  const std::string long_a = run(20'000, 'a');
  const std::string long_b = run(17'000, 'b');
  struct Case {
    std::string text;
    // A piece counts as borrowed when its pointer lies inside the input text's own bytes.
    bool borrows;  // whether some piece must point into the text
  };
  // A refused text must end up with no borrowed piece at all, and a long key is copied even in a
  // valid text.
  std::vector<Case> cases = {
      {R"({"z":")" + long_a + R"(","a":")" + long_b + R"(","m":1})", true},
      {R"({"b":[1,{"z":")" + long_a + R"(","y":")" + long_b + "\\n" + long_a + R"("}],"a":{"d":")" + long_b +
           R"(","c":{"f":")" + long_a + R"(","e":")" + long_b + R"("}}})",
       true},
      {R"({"k":")" + long_a + R"(","j":1,"k":")" + long_b + R"("})", true},
      {R"({"o":{"k":")" + long_a + R"(","j":")" + long_b + R"(","k":"short"},"n":0})", true},
      // Keys are compared where they were written: a long one is copied.
      {"{\"" + long_b + "\":1,\"" + long_a + "\":2}", false},
      {"[\"" + long_a + "\",\"" + long_b + "\",\"" + long_a + "\"]", true},
      {"\"" + run(16'383) + "\"", false},
      {"\"" + run(16'384) + "\"", true},
      {"\"" + run(16'385) + "\\\"" + run(16'385) + "\"", true},
      {R"({"a":")" + long_a + R"(","b":})", false},
      {R"({"a":")" + long_a + "\xff" + R"("})", false},
      {R"({"a":")" + long_a + "\x01" + R"("})", false},
      {R"({"a":")" + long_a, false},
  };
  // Every stop at every offset about the blocks, before a run long enough to be borrowed, and at
  // the end of one; the text's own start shifted as well.
  const char* const stops[] = {"\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00",
                               "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // Each stop is placed after a short run of every length from 0 to 140 before a long run, and
  // after a long run before a short one. at % 5 leading blanks also shift the text's start, and
  // every case expects borrowing because one run is long.
  for (const char* stop : stops) {
    for (std::size_t at = 0; at <= 140; ++at) {
      const std::string blanks(at % 5, ' ');
      cases.push_back({blanks + R"({"x":")" + run(at) + stop + long_a + R"("})", true});
      cases.push_back({blanks + R"({"x":")" + long_b + stop + run(at) + R"("})", true});
    }
  }
  for (const auto& c : cases) {
    // The owned-string result serves as the reference for the pieces result below.
    const std::optional<std::string> copied = json::rewrite_sorted(c.text);
    ASSERT_EQ(copied, read_then_written(c.text)) << c.text.substr(0, 80);
    json::Pieces pieces;
    // Pieces starts with "before\n", so rewriting must append after existing content and, on
    // refusal, remove anything it added.
    pieces.append("before\n");
    const bool done = json::rewrite_sorted(c.text, pieces, json::Borrow::Yes);
    EXPECT_EQ(done, copied.has_value()) << c.text.substr(0, 80);
    // Comparing the joined text proves borrowed pieces read exactly as copied text and keep their
    // order after sorting.
    EXPECT_TRUE(pieces.joined() == "before\n" + copied.value_or("")) << c.text.substr(0, 80);
    bool borrowed = false;
    for (const auto& span : pieces.spans())
      borrowed = borrowed || (span.borrowed >= c.text.data() && span.borrowed < c.text.data() + c.text.size());
    EXPECT_EQ(borrowed, c.borrows) << c.text.substr(0, 80);
  }
}

// Borrowed pieces stand where they were put among the buffer's own, and a copy of the pieces holds
// their bytes for itself.
TEST(JsonPieces, BorrowedPiecesKeepTheirPlace) {
  // borrow records a reference to kept's bytes rather than a copy, so kept must outlive the pieces
  // that borrow from it.
  std::string kept = "QR";
  json::Pieces pieces;
  pieces.append("ab");
  pieces.borrow(kept);
  pieces.append("c");
  // Borrowing an empty text adds no span, so the spans are "ab", "QR", "c", "QR": four in all.
  pieces.borrow("");
  pieces.borrow(kept);
  EXPECT_EQ(pieces.joined(), "abQRcQR");
  // size counts borrowed bytes too: 2 + 2 + 1 + 2 = 7.
  EXPECT_EQ(pieces.size(), 7u);
  EXPECT_EQ(pieces.spans().size(), 4u);
  json::Pieces copy;
  // Appending one Pieces to another copies every byte into the receiver's own buffer, giving one
  // span with no borrowed pointer.
  copy.append(pieces);
  kept = "xy";
  // The original still reads through to kept, so the new contents show in its text.
  EXPECT_EQ(pieces.joined(), "abxycxy");
  EXPECT_EQ(copy.joined(), "abQRcQR");
  ASSERT_EQ(copy.spans().size(), 1u);
  EXPECT_EQ(copy.spans()[0].borrowed, nullptr);
  pieces.clear(0);
  EXPECT_TRUE(pieces.spans().empty());
  EXPECT_EQ(pieces.joined(), "");
}

// Re-written values appended one after another to the same pieces, as the relay batches its
// lines: each comes out whole and in order, a refused one leaves nothing behind, and an outermost
// object put in order by its pieces reads as one text.
TEST(JsonRewrite, AppendsToPiecesOneValueAfterAnother) {
  // The text value is long enough to be borrowed, and the keys come out of order, so sorting must
  // move a borrowed piece.
  const std::string large_unsorted = R"({"type":"hello","text":")" + std::string(100'000, 't') + R"("})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> values = {
      {R"({"b":1,"a":[2,{"d":0,"c":1}]})", R"({"a":[2,{"c":1,"d":0}],"b":1})"},
      {"[1, 2]", "[1,2]"},
      {R"({"b":1,"a":)", std::nullopt},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {large_unsorted, R"({"text":")" + std::string(100'000, 't') + R"(","type":"hello"})"},
      {"nope", std::nullopt},
      {R"({"z":{},"y":"\u0041"})", R"({"y":"A","z":{}})"},
  };
  json::Pieces pieces;
  std::string expected;
  for (const auto& [text, written] : values) {
    // The size before each value lets a refused value be checked for leaving nothing behind.
    const std::size_t before = pieces.size();
    EXPECT_EQ(json::rewrite_sorted(text, pieces), written.has_value()) << text;
    if (!written) {
      EXPECT_EQ(pieces.size(), before) << text;
      continue;
    }
    // A newline after each accepted value separates the lines, as the expected text does.
    pieces.append("\n");
    expected += *written + "\n";
  }
  EXPECT_EQ(pieces.joined(), expected);
  // Pieces that follow each other in the buffer are one.
  std::size_t total = 0;
  // No span starts where the previous one ends, so adjacent pieces have been merged into one span.
  for (std::size_t i = 0; i < pieces.spans().size(); ++i) {
    const auto& span = pieces.spans()[i];
    if (i > 0) {
      EXPECT_NE(pieces.spans()[i - 1].offset + pieces.spans()[i - 1].size, span.offset) << i;
    }
    total += span.size;
  }
  // The spans' sizes together must equal the total size.
  EXPECT_EQ(total, pieces.size());

  // After clear(0), the same Pieces can be used again from empty.
  pieces.clear(0);
  EXPECT_TRUE(pieces.empty());
  EXPECT_TRUE(json::rewrite_sorted("{}", pieces));
  EXPECT_EQ(pieces.joined(), "{}");
}
