#pragma once
// URLs as browsers read them (the WHATWG URL Standard): parsing, joining a reference onto a base,
// the text form, origins, and application/x-www-form-urlencoded query pairs.
//
// The parser is our own state machine rather than an RFC 3986 parser, because the app compares
// origins and keys stored data by the exact text a browser would produce: host lower-casing,
// IDNA (UTS #46 through ICU, with the options browsers use), IPv4 numbers in any radix, IPv6
// compression, default ports, dot segments, and the percent-encode sets all have to match what a
// web view does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace support {

// Why a text is not a URL. `text()` gives a short fixed English description for logs and
// refusals ("invalid port number").
enum class UrlError {
  EmptyHost,               // "empty host"
  InvalidDomain,           // "invalid international domain name"
  InvalidPort,             // "invalid port number"
  InvalidIpv4,             // "invalid IPv4 address"
  InvalidIpv6,             // "invalid IPv6 address"
  InvalidDomainCharacter,  // "invalid domain character"
  RelativeWithoutBase,     // "relative URL without a base"
  RelativeWithOpaqueBase,  // "relative URL with a cannot-be-a-base base"
};
std::string_view text(UrlError error) noexcept;

enum class HostKind {
  Domain,  // "example.com" (special schemes; ASCII form after IDNA)
  Ipv4,    // "127.0.0.1"
  Ipv6,    // "[::1]" (serialised in brackets)
  Opaque,  // percent-encoded host of a non-special scheme ("larkmoor://localhost")
  Empty,   // "file:///x" and "sc://" have an empty host
};

// The origin of a URL: a tuple (scheme, host, port) for http, https, ws, wss and ftp (and for a
// blob: URL whose path names one of those), an opaque origin for everything else.
class Origin {
 public:
  static Origin opaque() { return Origin{}; }
  Origin(std::string scheme, std::string host, std::optional<std::uint16_t> port)
      : scheme_(std::move(scheme)), host_(std::move(host)), port_(port), tuple_(true) {}

  bool is_opaque() const noexcept { return !tuple_; }
  bool is_tuple() const noexcept { return tuple_; }
  // For a tuple origin: the scheme ("https"), the serialised host ("[::1]") and the port, absent
  // when it is the scheme's default.
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& host() const noexcept { return host_; }
  std::optional<std::uint16_t> port() const noexcept { return port_; }

  // "https://example.com:8443", or "null" for an opaque origin.
  std::string serialize() const;

  // Same origin: both tuple origins with equal scheme, host and port. An opaque origin is the
  // same as no origin, itself included.
  bool same_as(const Origin& other) const noexcept {
    return tuple_ && other.tuple_ && scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
  }

 private:
  Origin() = default;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool tuple_ = false;
};

class Url {
 public:
  // Parses `input` (any text; leading and trailing C0 controls and spaces and every tab and
  // newline are ignored, as browsers do) as an absolute URL, or as a reference resolved against
  // `base` when one is given.
  static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // Resolves a reference against this URL ("/api/me", "../x", "//host/", "https://other/").
  Result<Url, UrlError> join(std::string_view reference) const { return parse(reference, this); }

  // The full text form (WHATWG "href"). Parsing it again gives the same URL.
  std::string href() const;

  // Components. Scheme is lower case without ":"; `protocol()` has the ":".
  const std::string& scheme() const noexcept { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }

  bool has_host() const noexcept { return host_kind_.has_value(); }
  std::optional<HostKind> host_kind() const noexcept { return host_kind_; }
  // The serialised host alone ("example.com", "127.0.0.1", "[::1]"), "" when there is none.
  const std::string& hostname() const noexcept { return host_; }
  // The serialised host and, when there is one, ":" and the port ("example.com:8080").
  std::string host() const;
  // The port, absent when none is written or it is the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port, or the scheme's default port when the scheme has one.
  std::optional<std::uint16_t> port_or_default() const noexcept;

  // The serialised path ("/a/b", or the opaque path of "mailto:x" which is "x").
  std::string path() const;
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // The query without "?" (absent when the URL has none; "" for a URL ending in "?").
  const std::optional<std::string>& query() const noexcept { return query_; }
  // The fragment without "#".
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  // WHATWG getters with their leading punctuation: "?q" or "", "#f" or "".
  std::string search() const;
  std::string hash() const;

  // http, https, ws, wss, ftp, file.
  bool is_special() const noexcept;

  Origin origin() const;

  // Setters, with the WHATWG setter rules.
  // Replaces the path (ignored for a URL with an opaque path); "" gives "/" for special URLs.
  void set_path(std::string_view path);
  // Sets the query to the text (percent-encoded where needed; "" leaves an empty query, so the
  // text form ends in "?"), or removes it.
  void set_query(std::optional<std::string_view> query);
  // Sets the fragment to the text (percent-encoded where needed), or removes it.
  void set_fragment(std::optional<std::string_view> fragment);

  // The query parsed as application/x-www-form-urlencoded pairs (no query: none).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // Appends one form-encoded pair to the query ("&" between pairs); a URL without a query gets one.
  void append_query_pair(std::string_view name, std::string_view value);
  // Replaces the query by the form-encoded pairs; an empty list leaves an empty query ("?").
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  Url() = default;
  friend class UrlParser;
  // Removes `part`, or parses `text` into it from the parser state `state`.
  void set_part(std::optional<std::string>& part, std::optional<std::string_view> text, int state);

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<HostKind> host_kind_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; for an opaque path, one element holding it
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded, as the URL Standard defines it.
// Parses a query text (without "?") into decoded pairs: split at "&", skip empty pieces, split
// each at its first "=", "+" becomes a space, "%XX" a byte; bytes that are not UTF-8 become
// U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// Encodes one text: ASCII letters, digits and "*-._" stay, a space becomes "+", every other
// byte becomes "%XX" (upper-case hex).
std::string form_encode(std::string_view text);
// Encodes pairs as "name=value" joined by "&".
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// Percent-decodes bytes ("%41" is "A"; a "%" not followed by two hex digits stays).
std::string percent_decode(std::string_view text);

}  // namespace support
