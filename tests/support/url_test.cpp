/*
 * Tests the URL support. `Url::parse`, with an optional base, is run against the URL Standard's
 * conformance data and against focused cases on components, host kinds, internationalized hosts,
 * refusal reasons, joins, origins, setters and query pairs. `parse` and `join` return a result
 * that is true on success and otherwise carries a `UrlError`, which `support::text` turns into a
 * message. The form-encoding helpers and `percent_decode` are tested on their own.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using support::form_encode;
using support::form_pairs;
using support::HostKind;
using support::serialize_form;
using support::Url;
using support::UrlError;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records the failing input, then aborts the whole run, since there is no `Url` to return.
Url must_parse(std::string_view text, const Url* base = nullptr) {
  auto url = Url::parse(text, base);
  EXPECT_TRUE(url.has_value()) << text;
  if (!url) std::abort();
  return std::move(*url);
}

// An absent port, including a default port that parsing dropped, becomes empty text, matching the
// data file's `port` field.
std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : std::string(); }

// Runs every case of the URL Standard's conformance data; each mismatch is reported with its input.
TEST(UrlConformance, EveryCaseOfTheStandardsData) {
  // `LARKMOOR_TEST_DATA` is a macro naming the folder that holds the data file.
  std::ifstream in(std::string(LARKMOOR_TEST_DATA) + "/urltestdata.json");
  ASSERT_TRUE(in) << "urltestdata.json missing";
  const auto data = nlohmann::json::parse(in);
  int cases = 0;
  for (const auto& entry : data) {
    // Entries that are not objects are skipped and not counted.
    if (!entry.is_object()) continue;
    ++cases;
    const std::string input = entry.at("input").get<std::string>();
    // A null base is kept as empty text, used only in failure messages.
    const std::string base_text = entry.at("base").is_null() ? std::string() : entry.at("base").get<std::string>();
    std::ostringstream mismatch;

    std::optional<Url> base;
    bool base_failed = false;
    // When the base itself fails to parse, the input is treated as failing without being parsed,
    // so a case that expects failure still passes.
    if (!entry.at("base").is_null()) {
      auto parsed = Url::parse(base_text);
      if (parsed) base = std::move(*parsed);
      else base_failed = true;
    }
    auto url = base_failed ? support::Result<Url, UrlError>(support::Err{UrlError::RelativeWithoutBase})
                           : Url::parse(input, base ? &*base : nullptr);
    // A case with `failure` must not parse. Otherwise every component the entry lists is compared,
    // and `check` ignores keys the entry lacks.
    if (entry.contains("failure")) {
      if (url) mismatch << "parsed as " << url->href() << " but must fail";
    } else if (!url) {
      mismatch << "failed (" << support::text(url.error()) << ") but must give " << entry.at("href").get<std::string>();
    } else {
      const auto check = [&](const char* key, const std::string& got) {
        if (!entry.contains(key)) return;
        const auto want = entry.at(key).get<std::string>();
        if (want != got) mismatch << key << ": got \"" << got << "\" want \"" << want << "\"; ";
      };
      check("href", url->href());
      check("protocol", url->protocol());
      check("username", url->username());
      check("password", url->password());
      check("host", url->host());
      check("hostname", url->hostname());
      check("port", port_text(*url));
      check("pathname", url->path());
      check("search", url->search());
      check("hash", url->hash());
      check("origin", url->origin().serialize());
      // The text form must read back as the same URL.
      auto again = Url::parse(url->href());
      if (!again || again->href() != url->href()) mismatch << "href does not read back; ";
    }

    // Mismatches are gathered so that a failing case reports all its differing components in one
    // message.
    const std::string problem = mismatch.str();
    EXPECT_TRUE(problem.empty()) << "input \"" << input << "\" base \"" << base_text << "\": " << problem;
  }
  // Counting only object entries, 866 confirms the file was read to its end.
  EXPECT_EQ(cases, 866);  // the whole file was read
}

TEST(Url, ComponentsOfAnHttpsAddress) {
  // The scheme and host are lowercased while user and password keep their case. The path
  // `/a/./b/../c` resolves its dot segments to `/a/c`.
  const Url url = must_parse("HTTPS://User:Pw@Example.COM:8443/a/./b/../c?x=1#top");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "User");
  EXPECT_EQ(url.password(), "Pw");
  EXPECT_EQ(url.hostname(), "example.com");
  EXPECT_EQ(url.host(), "example.com:8443");
  EXPECT_EQ(url.host_kind(), HostKind::Domain);
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path(), "/a/c");
  EXPECT_EQ(url.query(), "x=1");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_EQ(url.href(), "https://User:Pw@example.com:8443/a/c?x=1#top");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());
}

// Port 443 is the https default, so it is not stored or written, but `port_or_default` still
// reports it.
TEST(Url, DefaultPortIsDroppedAndFilledInOnDemand) {
  const Url url = must_parse("https://example.com:443/");
  EXPECT_EQ(url.port(), std::nullopt);
  EXPECT_EQ(url.port_or_default(), 443);
  EXPECT_EQ(url.href(), "https://example.com/");
}

TEST(Url, HostKinds) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;
    const char* hostname;
  };
  // `127.1` has its last part fill the remaining three bytes, and hex parts are accepted. IPv6 is
  // compressed and bracketed. A host under a non-special scheme is opaque, and a file URL with no
  // host has the empty kind. A URL with no host at all has no kind and an empty hostname.
  const Case cases[] = {
      {"http://127.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://0x7f.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostKind::Ipv6, "[::1]"},
      {"http://b\xC3\xBC" "cher.example/", HostKind::Domain, "xn--bcher-kva.example"},
      {"larkmoor://localhost/index.html", HostKind::Opaque, "localhost"},
      {"file:///etc/passwd", HostKind::Empty, ""},
      {"sc://", HostKind::Empty, ""},
      {"mailto:someone@example.com", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Url url = must_parse(c.input);
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
    EXPECT_EQ(url.has_host(), c.kind.has_value()) << c.input;
    EXPECT_EQ(url.hostname(), c.hostname) << c.input;
  }
}

// Host names are mapped as browsers map them (UTS #46, nontransitional, with the bidi and joiner
// checks but without STD3 rules, hyphen checks or DNS lengths): symbols, emoji, odd hyphens and
// long labels are names like any other, while the checks that stay still refuse.
TEST(Url, InternationalHostsAsBrowsersMapThem) {
  // A two-byte character followed by 70 letters, longer than one DNS label may be.
  const std::string long_label = "\xC3\xBC" + std::string(70, 'a');
  // Five 60-byte slices of that label plus `example` make a 312-byte name before mapping.
  const std::string long_name = [&] {
    std::string name;
    for (int i = 0; i < 5; ++i) name += long_label.substr(0, 60) + ".";
    return name + "example";
  }();
  struct Case {
    std::string input;
    std::optional<std::string> hostname;  // none: refused
  };
  // A percent-encoded host is decoded before mapping, so it gives the same result as the raw
  // bytes.
  const Case cases[] = {
      {"https://xn--ls8h.la/", "xn--ls8h.la"},
      {"https://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"},
      {"http://\xE2\x98\x83.net/", "xn--n3h.net"},
      {"https://%e2%98%83/", "xn--n3h"},
      {"https://-\xC3\xBC.example/", "xn----eha.example"},
      {"https://\xC3\xBC-.example/", "xn----dha.example"},
      {"https://ab--\xC3\xBC.example/", "xn--ab---3ra.example"},
      {"https://" + long_label + ".example/", "xn--" + std::string(70, 'a') + "-tgh.example"},
      {"https://Fa\xC3\x9F.de/", "xn--fa-hia.de"},     // nontransitional: the sharp s stays
      {"https://a\xD7\x90.example/", std::nullopt},     // a Hebrew letter in a left-to-right label
      {"https://a\xE2\x80\x8D" "b.example/", std::nullopt},  // a zero width joiner out of context
      {"https://\xEF\xBF\xBD.example/", std::nullopt},  // U+FFFD is disallowed
      {"https://xn--a.example/", std::nullopt},          // not valid Punycode
  };
  // Refused hosts must give no value, and accepted ones must be domains.
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (!c.hostname) {
      EXPECT_FALSE(url.has_value()) << c.input << " gave " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input << ": " << support::text(url.error());
    EXPECT_EQ(url->hostname(), *c.hostname) << c.input;
    EXPECT_EQ(url->host_kind(), HostKind::Domain) << c.input;
  }
  // A whole name over 253 bytes once mapped is no reason to refuse either.
  auto long_url = Url::parse("https://" + long_name + "/");
  ASSERT_TRUE(long_url.has_value());
  EXPECT_GT(long_url->hostname().size(), 253U);
}

TEST(Url, RefusalsCarryTheirReason) {
  struct Case {
    const char* input;
    UrlError error;
    const char* text;
  };
  const Case cases[] = {
      {"/relative", UrlError::RelativeWithoutBase, "relative URL without a base"},
      {"http://", UrlError::EmptyHost, "empty host"},
      {"http://example.com:99999/", UrlError::InvalidPort, "invalid port number"},
      {"https://mailto:word", UrlError::InvalidPort, "invalid port number"},
      {"http://1.2.3.256/", UrlError::InvalidIpv4, "invalid IPv4 address"},
      {"http://[::1/", UrlError::InvalidIpv6, "invalid IPv6 address"},
      {"http://exa mple.com/", UrlError::InvalidDomainCharacter, "invalid domain character"},
      {"http://xn--a/", UrlError::InvalidDomain, "invalid international domain name"},
      // A NUL after an international label must not cut the host short.
      {"http://\xC3\xBC%00.evil.example/", UrlError::InvalidDomainCharacter, "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input;
    EXPECT_EQ(support::text(url.error()), c.text) << c.input;
  }
  // A base with an opaque path, such as `mailto:x`, cannot take a relative reference.
  const Url opaque = must_parse("mailto:x");
  auto joined = opaque.join("y");
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), UrlError::RelativeWithOpaqueBase);
}

TEST(Url, JoinsReferencesOntoABase) {
  const Url base = must_parse("https://org.example/app/page?q#f");
  struct Case {
    const char* reference;
    const char* href;
  };
  // `other` replaces the last path segment. `?z` keeps the path and drops the fragment, `#g` keeps
  // the query, and the empty reference drops only the fragment. `//else.example/p` keeps the
  // base's scheme. In a path a space is percent-encoded, while `?` starts a query.
  const Case cases[] = {
      {"/auth/complete", "https://org.example/auth/complete"},
      {"../x", "https://org.example/x"},
      {"other", "https://org.example/app/other"},
      {"?z", "https://org.example/app/page?z"},
      {"#g", "https://org.example/app/page?q#g"},
      {"", "https://org.example/app/page?q"},
      {"//else.example/p", "https://else.example/p"},
      {"http://plain.example", "http://plain.example/"},
      {"/api/workspaces/a b/projects", "https://org.example/api/workspaces/a%20b/projects"},
      {"/api/workspaces/a?b/projects", "https://org.example/api/workspaces/a?b/projects"},
  };
  for (const auto& c : cases) {
    auto url = base.join(c.reference);
    ASSERT_TRUE(url.has_value()) << c.reference;
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
}

TEST(Url, Origins) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Tuple origins match on scheme, host and port, with the default port filled in. Opaque origins
  // (about, data, file) never match, even for identical text. A blob URL takes the origin of the
  // URL inside it.
  const Case cases[] = {
      {"https://h.example/", "https://h.example:443/x?y", true},
      {"http://h.example/", "https://h.example/", false},
      {"https://h.example:8443/", "https://h.example/", false},
      {"about:blank", "about:blank", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"file:///a", "file:///a", false},
      {"blob:https://h.example/uuid", "https://h.example/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_parse(c.a).origin().same_as(must_parse(c.b).origin()), c.same) << c.a << " vs " << c.b;
  }
  const auto origin = must_parse("https://[::1]:8443/x").origin();
  EXPECT_TRUE(origin.is_tuple());
  EXPECT_EQ(origin.scheme(), "https");
  EXPECT_EQ(origin.host(), "[::1]");
  EXPECT_EQ(origin.port(), 8443);
  EXPECT_EQ(origin.serialize(), "https://[::1]:8443");
  // A non-special scheme gives an opaque origin, which serializes as `null`.
  EXPECT_EQ(must_parse("larkmoor://localhost/index.html").origin().serialize(), "null");
}

TEST(Url, SettersKeepTheTextFormValid) {
  Url url = must_parse("https://org.example/old/path?a=1#frag");
  url.set_path("/auth/complete");
  // The query encodes the space and the `#` that would otherwise start a fragment. An empty query
  // still writes `?`, whereas `nullopt` removes it.
  url.set_query(std::string_view("code=a b&x=#y"));
  EXPECT_EQ(url.href(), "https://org.example/auth/complete?code=a%20b&x=%23y#frag");
  url.set_query(std::string_view(""));
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://org.example/auth/complete?");
  url.set_query(std::nullopt);
  url.set_fragment(std::string_view("a b"));
  EXPECT_EQ(url.href(), "https://org.example/auth/complete#a%20b");
  // An empty path becomes `/`. Dot segments are resolved, and `?` is encoded as `%3F` so that it
  // stays in the path.
  url.set_path("");
  EXPECT_EQ(url.path(), "/");
  url.set_path("x/../y z?");
  EXPECT_EQ(url.path(), "/y%20z%3F");

  // `set_path` leaves an opaque path unchanged.
  Url opaque = must_parse("mailto:someone");
  opaque.set_path("/changed");
  EXPECT_EQ(opaque.href(), "mailto:someone");
}

TEST(Url, QueryPairsAreAppendedFormEncoded) {
  Url page = must_parse("larkmoor://localhost/index.html");
  page.append_query_pair("view", "signing-in");
  page.append_query_pair("attempt", "42");
  EXPECT_EQ(page.href(), "larkmoor://localhost/index.html?view=signing-in&attempt=42");

  // `query_pairs` decodes each pair, and `set_query_pairs` form-encodes them again. That is why
  // `/a b` comes back as `%2Fa+b` and a decoded `/` becomes `%2F`. The fragment survives both
  // calls.
  Url login = must_parse("https://org.example/auth/login?returnTo=/a b&loopback=1&x=%2F#f");
  Pairs kept;
  for (auto& pair : login.query_pairs()) {
    if (pair.first != "loopback") kept.push_back(pair);
  }
  login.set_query_pairs(kept);
  login.append_query_pair("loopback", "50123");
  EXPECT_EQ(login.href(), "https://org.example/auth/login?returnTo=%2Fa+b&x=%2F&loopback=50123#f");

  Url bare = must_parse("https://org.example/sign-in");
  // Setting an empty list still leaves `?`, while a URL with no query yields no pairs.
  bare.set_query_pairs({});
  EXPECT_EQ(bare.href(), "https://org.example/sign-in?");
  EXPECT_TRUE(must_parse("https://org.example/").query_pairs().empty());
}

TEST(FormEncoding, EncodesEveryByteButTheSafeOnes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Only ASCII letters, digits and `*-._` pass unchanged, and a space becomes `+`. Every other
  // byte becomes an uppercase `%XX`, one escape per byte of multi-byte text.
  const Case cases[] = {
      {"", ""},
      {"connect", "connect"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"&=+%", "%26%3D%2B%25"},
      {"~!'()/?#", "%7E%21%27%28%29%2F%3F%23"},
      {"\xC3\xA4", "%C3%A4"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
  EXPECT_EQ(serialize_form({{"view", "connect"}, {"attempt", "0"}}), "view=connect&attempt=0");
  // Empty names and values are kept, so the pair shows as a bare `=`.
  EXPECT_EQ(serialize_form({{"a b", "c&d"}, {"", ""}}), "a+b=c%26d&=");
  EXPECT_EQ(serialize_form({}), "");
}

TEST(FormEncoding, ParsesPairs) {
  struct Case {
    std::string query;
    Pairs pairs;
  };
  // Text is split on `&` with empty pieces skipped, and split again at the first `=`. A `+`
  // becomes a space before escapes are decoded, so `%2B` stays a literal plus. Malformed escapes
  // are kept as text. Decoded bytes that are not valid UTF-8 become one U+FFFD each time a
  // sequence breaks, so `%E2%82A` gives U+FFFD followed by `A`. Duplicate names are kept in order.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B=%26", {{"+", "&"}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"x=%C3%A4", {{"x", "\xC3\xA4"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82A", {{"x", "\xEF\xBF\xBD" "A"}}},
      {"attempt=1&attempt=2", {{"attempt", "1"}, {"attempt", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_pairs(c.query), c.pairs) << c.query;
}

TEST(FormEncoding, RoundTrips) {
  // The pairs include a space, a plus, an escape-like value and an empty pair, each of which must
  // survive encoding and decoding.
  const Pairs pairs = {{"a b", "c+d"}, {"\xE2\x82\xAC", "&="}, {"", ""}, {"x", "%41"}};
  EXPECT_EQ(form_pairs(serialize_form(pairs)), pairs);
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  // Hex digits match in either case, and a trailing lone `%` is kept.
  EXPECT_EQ(support::percent_decode("%41%2f%"), "A/%");
  // An incomplete or non-hex escape is left as written.
  EXPECT_EQ(support::percent_decode("%4"), "%4");
  EXPECT_EQ(support::percent_decode("%g1x"), "%g1x");
}

}  // namespace
