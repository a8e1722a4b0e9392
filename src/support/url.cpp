/*
 * Parses URL text into a Url and serialises it back. Url::parse trims the input, removes tabs and
 * newlines, and runs UrlParser. UrlParser is a byte-at-a-time state machine that writes scheme,
 * userinfo, host, port, path, query and fragment straight into the Url. When it reaches the end of
 * an authority it hands the host text to parse_host, which chooses between IPv6, opaque, IPv4 and
 * domain handling, the last through ICU. The path, query and fragment setters rerun the same
 * parser from a middle state with the override flag set. The getters, origin and the form helpers
 * rebuild text from the stored fields.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "support/utf8.hpp"

namespace support {

namespace {

// The reader casts each byte to unsigned char (0 to 255), so -1 can never collide with real input.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
// Only ASCII letters change. UTF-8 bytes pass through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers test is_hex first, so any other input falls into the uppercase branch.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// ASCII case-insensitive comparison, used for "%2e" and "xn--" matches.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The percent-encode sets, over bytes of UTF-8 text.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Every set below also encodes whatever in_c0_control_set does, which covers control bytes, DEL
// and every non-ASCII byte.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special-scheme queries additionally encode the apostrophe.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Because it builds on in_query_set, '#' is encoded in paths as well.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// The widest set: ':' and '@' inside a username or password always come out as %3A and %40.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

constexpr char kHex[] = "0123456789ABCDEF";

// Uppercase hex per byte: a space becomes "%20" and the first UTF-8 byte 0xC3 becomes "%C3".
template <typename Set>
void append_encoded(std::string& out, char byte, Set in_set) {
  const auto c = static_cast<unsigned char>(byte);
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += byte;
  }
}

template <typename Set>
std::string encode_all(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, c, in_set);
  return out;
}

// "file" is special but has no default port. The Port state uses this to drop a port equal to the
// scheme's default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Asked for nearly every code point, so it looks at the length first.
bool special_scheme(std::string_view scheme) {
  // The length switch rejects most non-special schemes without any string compare.
  switch (scheme.size()) {
    case 2: return scheme == "ws";
    case 3: return scheme == "wss" || scheme == "ftp";
    case 4: return scheme == "http" || scheme == "file";
    case 5: return scheme == "https";
    default: return false;
  }
}

// "C|" counts as a drive letter; only "C:" counts as normalised.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// "C:/x" and "C:" start with a drive letter; "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The check is case-insensitive, so "%2E" is a single dot too.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains additionally refuse '%', DEL and all C0 controls, so percent-decoding must happen before
// this check.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- hosts ----

struct Host {
  HostKind kind;
  std::string text;  // serialised
};

using HostResult = Result<Host, UrlError>;

// An IPv4 number: decimal, octal after "0", hex after "0x". Absent when it is not a number;
// values beyond 2^32 saturate (the caller refuses them anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // "0" alone stays decimal because octal needs a second character. "0x" alone yields 0 and "010"
  // yields 8. Clamping at 2^40 keeps value * 16 within 64 bits while staying above every accepted
  // value.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // saturate
  }
  return value;
}

// Always returns at least one part: "" gives [""] and "a." gives ["a", ""].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A single trailing empty label is ignored, so "1.2.3.4." ends in a number. "foo.0x" also does,
// because ipv4_number("0x") is 0.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

// An empty part such as in "1..2" fails in ipv4_number. Five or more parts fail even when the host
// ends in a number, so such a host is never taken as a domain.
HostResult parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Err{UrlError::InvalidIpv4};
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return Err{UrlError::InvalidIpv4};
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return Err{UrlError::InvalidIpv4};
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return Err{UrlError::InvalidIpv4};
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFF);
  }
  return Host{HostKind::Ipv4, std::move(text)};
}

// Parses the text between the brackets into eight 16-bit pieces. compress records the piece index
// where "::" appeared. After one piece, a single ':' is consumed, so a ':' seen at the loop top is
// the second colon of "::". For "::1", the leading "::" sets piece 1 and compress 1, "1" lands in
// piece 1, and the final swap moves it to piece 7.
std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the hex digits just read were really the start of dotted IPv4. The pointer steps
    // back over them, and the four decimals fill two pieces.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after the "::" to the end of the address and leaves zeros in the gap.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting best at 1 means only runs of two or more zeros compress, and the strict '>' keeps the
  // first of two equal runs. 1:0:0:2:0:0:0:3 prints as "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // At index 0 there is no preceding "x:", so both colons are written here.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written, so a zero piece prints as
      // "0".
      if (digit != 0 || started || shift == 0) {
        out += kLowerHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL Standard's domain to ASCII runs it when not strict: nontransitional,
// CheckBidi and CheckJoiners on, no STD3 rules, no hyphen checks, no DNS length check. Only
// reached for text that is not plain ASCII or that holds an A-label.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  // Built once. If ICU fails to open it, the pointer stays null and every later call returns
  // absent.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (idna == nullptr) return std::nullopt;
  // ICU reports these too; the URL Standard leaves CheckHyphens and VerifyDnsLength off.
  constexpr std::uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Keeps domain.size() * 4 + 64 within ICU's int32 lengths.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                       out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU still reports the needed length, so a second round with a buffer of exactly
    // that size is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Masks off the error bits the comment above lists; any other bit refuses the domain.
    if ((info.errors & ~kNotChecked) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Plain ASCII with no "xn--" label is only lowercased, so "Example.COM" becomes "example.com".
// Everything else goes through ICU. Both results are then checked for emptiness and forbidden
// characters.
Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool alabel = false;
  if (ascii) {
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) alabel = true;
    }
  }
  std::string result;
  if (ascii && !alabel) {
    result = lower_ascii(domain);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return Err{UrlError::InvalidDomain};
    result = std::move(*converted);
  }
  if (result.empty()) return Err{UrlError::InvalidDomain};
  for (char c : result) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return Err{UrlError::InvalidDomainCharacter};
  }
  return result;
}

HostResult parse_host(std::string_view input, bool special) {
  // Brackets are tested first, so an IPv6 literal never reaches the domain or IPv4 rules.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Err{UrlError::InvalidIpv6};
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return Err{UrlError::InvalidIpv6};
    return Host{HostKind::Ipv6, serialize_ipv6(*pieces)};
  }
  // Non-special hosts are opaque: '%' is allowed and only controls and non-ASCII bytes are
  // percent-encoded, without decoding or case folding.
  if (!special) {
    if (input.empty()) return Host{HostKind::Empty, ""};
    for (char c : input) {
      if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return Err{UrlError::InvalidDomainCharacter};
      }
    }
    return Host{HostKind::Opaque, encode_all(input, in_c0_control_set)};
  }
  const std::string domain = percent_decode(input);
  if (!utf8::valid(domain)) return Err{UrlError::InvalidDomain};
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Err{ascii.error()};
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostKind::Domain, std::move(*ascii)};
}

// One value per parser state. set_part passes these around as int.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

// The basic URL parser of the URL Standard, over UTF-8 bytes. Non-ASCII bytes never steer the
// state machine, and each one is percent-encoded on its own, so working on bytes gives the same
// result as working on code points.
class UrlParser {
 public:
  // The parser writes into url in place; base may be null, which makes a relative input fail.
  UrlParser(std::string input, Url& url, const Url* base) : input_(std::move(input)), url_(url), base_(base) {}

  // one() is called for each position, plus once with kEof one past the end. A state that calls
  // back() makes the next iteration see the same byte again in its new state. The loop stops only
  // once a step has run with the pointer at or past the end, so a back() at kEof causes kEof to be
  // delivered again.
  Status<UrlError> run(State state, bool override) {
    state_ = state;
    override_ = override;
    const std::size_t size = input_.size();
    // The pointer may step back to "before the start", hence the signed index.
    for (pointer_ = 0;; ++pointer_) {
      const int c = (pointer_ >= 0 && static_cast<std::size_t>(pointer_) < size)
                        ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)])
                        : kEof;
      auto step = one(c);
      if (!step) return step;
      if (pointer_ >= static_cast<std::ptrdiff_t>(size)) break;
    }
    return Ok{};
  }

 private:
  // Recomputed on each call because the Relative and File states set the scheme partway through a
  // parse.
  bool special() const { return special_scheme(url_.scheme_); }
  // Whether the code point after the pointer is `c`.
  bool next_is(char c) const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() && input_[next] == c;
  }
  // The rest of the input from the current byte, or empty at the end.
  std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(pointer_);
    return at < input_.size() ? std::string_view(input_).substr(at) : std::string_view();
  }
  void back() { --pointer_; }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void set_host(Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  // Returning an error ends run() at once; the Url may already be partly filled.
  Status<UrlError> one(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(static_cast<char>(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          back();
        }
        break;

      // Letters are lowercased as they are collected, so "HTTP:" stores the scheme "http".
      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            // No slash after a non-special scheme, as in "mailto:x", gives a single opaque path
            // segment.
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // Not a scheme after all, as with "a b". -1 plus the loop's increment restarts the scan
          // at byte 0 in NoScheme.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return Err{UrlError::RelativeWithoutBase};
        // Against a base with an opaque path, only a fragment-only reference such as "#x" can
        // resolve.
        if (base_->opaque_path_ && c != '#') return Err{UrlError::RelativeWithOpaqueBase};
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          back();
        } else {
          state_ = State::File;
          back();
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          back();
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          back();
        }
        break;

      // An empty relative input copies the whole base except its fragment. Any other non-delimiter
      // byte drops the base query and the base's last segment before the relative path is read.
      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            back();
          }
        }
        break;

      // "//host" against a base starts a new authority, while "/path" keeps the base's authority.
      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          back();
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && next_is('/')) {
          ++pointer_;
        } else {
          back();
        }
        state_ = State::SpecialAuthorityIgnoreSlashes;
        break;

      // Any run of slashes and backslashes is skipped, so "http:\\\\x" still reaches the
      // authority.
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          back();
        }
        break;

      // Buffers the authority until '@' or its end. At each '@' the buffer becomes userinfo, and
      // an earlier '@' is re-added as "%40". The first ':' switches from username to password.
      // "a:b@c@host" ends with username "a" and password "b%40c".
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, in_userinfo_set);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // "user@/" has credentials but no host.
          if (at_sign_seen_ && buffer_.empty()) return Err{UrlError::EmptyHost};
          // Rewinds to just before the buffered host text, the buffer length plus one for the
          // current byte, so the Host state re-reads it. After an '@' the buffer holds only the
          // text after the last '@'.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside "[...]" belong to an IPv6 literal, not a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return Err{UrlError::EmptyHost};
          auto host = parse_host(buffer_, special());
          if (!host) return Err{host.error()};
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          back();
          if (special() && buffer_.empty()) return Err{UrlError::EmptyHost};
          auto host = parse_host(buffer_, special());
          if (!host) return Err{host.error()};
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            const auto first = buffer_.find_first_not_of('0');
            const std::string_view digits =
                first == std::string::npos ? std::string_view("0") : std::string_view(buffer_).substr(first);
            if (digits.size() > 5) return Err{UrlError::InvalidPort};
            const unsigned long port = std::strtoul(std::string(digits).c_str(), nullptr, 10);
            if (port > 65535) return Err{UrlError::InvalidPort};
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme_) == value) url_.port_.reset();
            else url_.port_ = value;
            buffer_.clear();
          }
          state_ = State::PathStart;
          back();
        } else {
          return Err{UrlError::InvalidPort};
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        // A file URL always has a host; the empty host is the starting point here.
        url_.host_.clear();
        url_.host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A relative drive-letter path such as "C:/x" replaces the whole base path instead of
            // resolving against it.
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else url_.path_.clear();
            state_ = State::Path;
            back();
          }
        } else {
          state_ = State::Path;
          back();
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::Path;
          back();
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::Empty;
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, true);
            if (!host) return Err{host.error()};
            // "localhost" becomes the empty host.
            if (host->text == "localhost") host = Host{HostKind::Empty, ""};
            set_host(std::move(*host));
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      // With override, '?' and '#' fall through to Path as data, which lets set_path encode them.
      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') back();
        } else if (!override_ && c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (!override_ && c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') back();
        } else if (override_ && !url_.host_kind_) {
          url_.path_.emplace_back();
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<char>(c), in_path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?' || c == '#' || c == kEof) {
          // Trailing spaces would not survive a round trip through the text form.
          auto& path = url_.path_[0];
          while (!path.empty() && path.back() == ' ') path.pop_back();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          // Opaque paths encode only controls and non-ASCII, so spaces and most punctuation stay
          // as typed.
          append_encoded(url_.path_[0], static_cast<char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        // With override, '#' is query data and is stored as "%23".
        if ((!override_ && c == '#') || c == kEof) {
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          if (!url_.query_) url_.query_ = std::string();
          if (special()) append_encoded(*url_.query_, static_cast<char>(c), in_special_query_set);
          else append_encoded(*url_.query_, static_cast<char>(c), in_query_set);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          if (!url_.fragment_) url_.fragment_ = std::string();
          append_encoded(*url_.fragment_, static_cast<char>(c), in_fragment_set);
        }
        break;
    }
    return Ok{};
  }

  // The input after trimming and tab and newline removal; pointer_ indexes into it.
  std::string input_;
  Url& url_;
  // May be null; only the NoScheme and Relative paths read it, after checking.
  const Url* base_;
  State state_ = State::SchemeStart;
  bool override_ = false;
  // Signed so the Scheme state can set it to -1 to restart the scan.
  std::ptrdiff_t pointer_ = 0;
  // Holds the token being collected: scheme, authority, host, port or path segment.
  std::string buffer_;
  // These three flags live for a whole run, not for a single byte.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

namespace {

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Browsers ignore every tab and newline anywhere in a URL.
std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_tab_or_newline(c)) out += c;
  }
  return out;
}

}  // namespace

// The final return covers values outside the listed enumerators.
std::string_view text(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::InvalidDomain: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4: return "invalid IPv4 address";
    case UrlError::InvalidIpv6: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeWithoutBase: return "relative URL without a base";
    case UrlError::RelativeWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

// An opaque origin prints as "null"; the port appears only when one is set.
std::string Origin::serialize() const {
  if (!tuple_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

Result<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go first.
  std::size_t start = 0;
  std::size_t end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  Url url;
  UrlParser parser(without_tabs_and_newlines(input.substr(start, end - start)), url, base);
  auto status = parser.run(State::SchemeStart, false);
  if (!status) return Err{status.error()};
  return url;
}

bool Url::is_special() const noexcept { return special_scheme(scheme_); }

// An explicit port wins; otherwise the scheme's default, or absent for "file" and non-special
// schemes.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

// Empty when there is no host kind; the port, when set, follows after a ':'.
std::string Url::host() const {
  if (!host_kind_) return "";
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

// Each segment gets a leading '/', so [a, ""] gives "/a/" and an empty path gives "".
std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A present but empty query yields "" here, while href still writes the bare '?'.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_kind_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // "/." keeps a path that begins with "//" from reading as a host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// A blob URL takes its origin from the URL in its path, and only when that inner URL is http or
// https. file and all other schemes are opaque.
Origin Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return Origin(scheme_, host_, port_);
  }
  return Origin::opaque();
}

// Does nothing for opaque paths. The states reachable from PathStart in override mode never return
// an error, and '?' and '#' become path data.
void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  path_.clear();
  UrlParser parser(without_tabs_and_newlines(path), *this, nullptr);
  (void)parser.run(State::PathStart, true);
}

// The query and fragment setters: none removes the part; a text is parsed from that part's state.
void Url::set_part(std::optional<std::string>& part, std::optional<std::string_view> text, int state) {
  // part is this URL's own query_ or fragment_, so resetting it here gives the parser a fresh
  // empty string to append to.
  if (!text) {
    part.reset();
    return;
  }
  part = std::string();
  UrlParser parser(without_tabs_and_newlines(*text), *this, nullptr);
  (void)parser.run(static_cast<State>(state), true);
}

void Url::set_query(std::optional<std::string_view> query) { set_part(query_, query, static_cast<int>(State::Query)); }

void Url::set_fragment(std::optional<std::string_view> fragment) {
  set_part(fragment_, fragment, static_cast<int>(State::Fragment));
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query_) return {};
  return form_pairs(*query_);
}

// With query "a=1", appending ("b c", "&") gives "a=1&b+c=%26".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_ = std::string();
  if (!query_->empty()) *query_ += '&';
  *query_ += form_encode(name);
  *query_ += '=';
  *query_ += form_encode(value);
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  query_ = serialize_form(pairs);
}

// A '%' without two hex digits after it is kept literally, so "%zz" and a trailing "%4" pass
// through unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty pieces as in "a&&b" are skipped, and a name without '=' gets an empty value. '+' becomes a
// space before decoding, so "%2B" still decodes to '+'. Both halves are then passed through
// utf8::lossy.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    for (char& c : name) if (c == '+') c = ' ';
    for (char& c : value) if (c == '+') c = ' ';
    pairs.emplace_back(utf8::lossy(percent_decode(name)), utf8::lossy(percent_decode(value)));
  }
  return pairs;
}

// Keeps ASCII letters, digits and "*-._", turns a space into '+', and writes every other byte,
// including each byte of multi-byte UTF-8, as uppercase %XX: "a b&" becomes "a+b%26".
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Every pair gets '=' even when its value is empty, and an empty vector gives an empty query
// rather than none.
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i > 0) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace support
