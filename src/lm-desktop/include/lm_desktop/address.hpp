#pragma once
// The organization address: what a person types on the connect page (or what settings.json
// holds) turned into the organization origin, the key the rest of the app uses for the
// organization.
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_desktop {

namespace address {

// Appended to a bare organization name: "acme" means "https://acme.larkmoor.app/".
inline constexpr std::string_view default_domain = "larkmoor.app";

// Why a typed text is not an organization address. The held text is the trimmed input; callers
// log nothing of it and show nothing of it.
struct AddressError {
  enum class Kind {
    Empty,     // nothing but white space
    Invalid,   // not an address the app accepts
    Insecure,  // plain HTTP to a host off this computer
  };
  Kind kind;
  std::string text;

  static AddressError empty() { return {Kind::Empty, {}}; }
  static AddressError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static AddressError insecure(std::string text) { return {Kind::Insecure, std::move(text)}; }
  friend bool operator==(const AddressError&, const AddressError&) = default;
};

// The organization origin for a typed text: an https URL (or http for a host that never leaves
// this computer) holding only scheme, host and a non-default port, with the path "/"; its text
// form is "https://host/" or "https://host:port/". Pure; safe on any thread.
support::Result<support::Url, AddressError> origin(std::string_view typed);

}  // namespace address

// Whether a host, written as in a URL ("localhost", "127.0.0.1", "[::1]"), names this computer:
// "localhost", names ending in ".localhost" or ".test", 127.0.0.0/8 and ::1. Trailing dots and
// ASCII case do not matter. The only hosts reached over plain HTTP.
bool never_leaves(std::string_view host);

}  // namespace lm_desktop
