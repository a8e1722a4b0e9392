#include "lm_desktop/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "shell/pages.hpp"

namespace {

using lm_desktop::never_leaves;
using lm_desktop::address::AddressError;
using Kind = AddressError::Kind;

struct OriginCase {
  std::string typed;
  std::string origin;  // the text form, when accepted
};

TEST(AddressOrigin, AcceptedAddresses) {
  const OriginCase cases[] = {
      // A bare name gets the product's domain, trimmed and lowered.
      {"acme", "https://acme.larkmoor.app/"},
      {"  ACME \t\n", "https://acme.larkmoor.app/"},
      {"\xC2\xA0\xE3\x80\x80" "acme\xE2\x80\xA8", "https://acme.larkmoor.app/"},  // Unicode blanks
      // localhost alone is a bare name like any other.
      {"localhost", "https://localhost.larkmoor.app/"},
      // Path, query and fragment are dropped.
      {"acme.example.com/some/path?q=1#frag", "https://acme.example.com/"},
      {"https://Acme.Example.COM/x/y?z#w", "https://acme.example.com/"},
      // A default port written out disappears; any other stays.
      {"https://acme.example.com:443/", "https://acme.example.com/"},
      {"https://acme.example.com:8443", "https://acme.example.com:8443/"},
      // No scheme but a port: https, never http, also for localhost.
      {"acme.example.com:8443", "https://acme.example.com:8443/"},
      {"localhost:3000", "https://localhost:3000/"},
      {"127.0.0.1:3000", "https://127.0.0.1:3000/"},
      // Plain http for hosts that never leave this computer.
      {"http://localhost:3000", "http://localhost:3000/"},
      {"HTTP://LOCALHOST:3000/app", "http://localhost:3000/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://127.1.2.3", "http://127.1.2.3/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://cell.localhost:8080", "http://cell.localhost:8080/"},
      {"http://acme.test", "http://acme.test/"},
      {"http://localhost.", "http://localhost./"},
      {"http://localhost:80/", "http://localhost/"},
      // International names come out in their ASCII form.
      {"https://b\xC3\xBC" "cher.example", "https://xn--bcher-kva.example/"},
      {"b\xC3\xBC" "cher", "https://xn--bcher-kva.larkmoor.app/"},
      // An empty user name and password are no credentials.
      {"https://:@acme.example.com", "https://acme.example.com/"},
  };
  for (const auto& c : cases) {
    auto origin = lm_desktop::address::origin(c.typed);
    ASSERT_TRUE(origin.has_value()) << c.typed;
    EXPECT_EQ(origin->href(), c.origin) << c.typed;
    EXPECT_EQ(origin->path(), "/") << c.typed;
    EXPECT_FALSE(origin->query().has_value()) << c.typed;
    EXPECT_FALSE(origin->fragment().has_value()) << c.typed;
  }
}

TEST(AddressOrigin, TheSameOrganizationGivesTheSameOrigin) {
  auto a = lm_desktop::address::origin(" Acme ");
  auto b = lm_desktop::address::origin("https://acme.larkmoor.app:443/sign-in");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->origin().same_as(b->origin()));
}

struct RefusedCase {
  std::string typed;
  Kind kind;
  std::string text;  // the trimmed input the error holds
};

// The connect field's example shows what to type: the organization's name alone completes to
// exactly the example's host.
TEST(AddressOrigin, TheConnectFieldsExampleIsWhereItsBareNameLeads) {
  const auto* page = shell::pages::find("/index.html");
  ASSERT_NE(page, nullptr);
  auto html = shell::pages::decode(*page);
  ASSERT_TRUE(html) << html.error();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*html, found, std::regex(R"re(<input id="address"[^>]* placeholder="([^"]+)")re")));
  const std::string example = found[1];
  auto origin = lm_desktop::address::origin(example.substr(0, example.find('.')));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->href(), "https://" + example + "/");
}

TEST(AddressOrigin, RefusedAddresses) {
  const RefusedCase cases[] = {
      {"", Kind::Empty, ""},
      {"   ", Kind::Empty, ""},
      {"\t\r\n\xC2\xA0\xE2\x80\x83", Kind::Empty, ""},
      // Plain http off this computer.
      {"http://acme.example.com", Kind::Insecure, "http://acme.example.com"},
      {" http://192.168.1.10:8080 ", Kind::Insecure, "http://192.168.1.10:8080"},
      {"http://10.0.0.1", Kind::Insecure, "http://10.0.0.1"},
      {"http://128.0.0.1", Kind::Insecure, "http://128.0.0.1"},
      {"http://[::2]", Kind::Insecure, "http://[::2]"},
      {"http://[::ffff:127.0.0.1]", Kind::Insecure, "http://[::ffff:127.0.0.1]"},
      {"http://localhost.com", Kind::Insecure, "http://localhost.com"},
      {"http://test", Kind::Insecure, "http://test"},
      // Other schemes.
      {"ftp://acme.example.com", Kind::Invalid, "ftp://acme.example.com"},
      {"file:///etc/passwd", Kind::Invalid, "file:///etc/passwd"},
      {"wss://acme.example.com", Kind::Invalid, "wss://acme.example.com"},
      {"larkmoor://localhost/index.html", Kind::Invalid, "larkmoor://localhost/index.html"},
      // Not a URL at all.
      {"acme corp.example.com", Kind::Invalid, "acme corp.example.com"},
      {"mailto:word", Kind::Invalid, "mailto:word"},
      {"https://", Kind::Invalid, "https://"},
      {"https://acme.example.com:99999", Kind::Invalid, "https://acme.example.com:99999"},
      {"acme corp", Kind::Invalid, "acme corp"},
      {"https://[::1", Kind::Invalid, "https://[::1"},
      // Credentials before the host.
      {"https://user@acme.example.com", Kind::Invalid, "https://user@acme.example.com"},
      {"https://user:secret@acme.example.com", Kind::Invalid, "https://user:secret@acme.example.com"},
      {"https://:secret@acme.example.com", Kind::Invalid, "https://:secret@acme.example.com"},
      {"user@acme.example.com", Kind::Invalid, "user@acme.example.com"},
      {"http://user@localhost:3000", Kind::Invalid, "http://user@localhost:3000"},
  };
  for (const auto& c : cases) {
    auto origin = lm_desktop::address::origin(c.typed);
    ASSERT_FALSE(origin.has_value()) << c.typed << " gave " << origin->href();
    EXPECT_EQ(origin.error().kind, c.kind) << c.typed;
    EXPECT_EQ(origin.error().text, c.text) << c.typed;
  }
}

TEST(AddressOrigin, BrokenUtf8IsRefusedNotTrimmedAway) {
  auto origin = lm_desktop::address::origin("\xFF acme \xC2");
  ASSERT_FALSE(origin.has_value());
  EXPECT_EQ(origin.error(), AddressError::invalid("\xFF acme \xC2"));
}

TEST(NeverLeaves, HostsOfThisComputer) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"LOCALHOST...", true},
      {"localhost.", true},
      {"cell.localhost", true},
      {"a.b.LOCALHOST.", true},
      {"acme.test", true},
      {".test", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"127.0.0.1.", true},
      {"[::1]", true},
      {"::1", true},
      {"[[::1]]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"test", false},
      {"localhost.com", false},
      {"localhostx", false},
      {"mylocalhost", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"192.168.1.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"[::2]", false},
      {"[::]", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::ffff:7f00:1]", false},
      {"", false},
      {"...", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"[127.0.0.1]", true},
      {"acme.example.com", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(never_leaves(host), expected) << host;
}

}  // namespace
