#pragma once
// The "updater" section of the built-in configuration, read as the record Feed.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace lm_desktop::update {

// Every field may be absent and then takes its default. The object form skips unknown keys; the
// array form gives the six values in this order, missing trailing ones taking their defaults.
struct Feed {
  std::vector<support::Url> endpoints;                // JSON "endpoints": each text must be a URL
  std::string pubkey;                                 // "pubkey"
  bool require_signed_version = false;                // "requireSignedVersion"
  bool dangerous_insecure_transport_protocol = false; // "dangerousInsecureTransportProtocol"
  bool dangerous_accept_invalid_certs = false;        // "dangerousAcceptInvalidCerts"
  bool dangerous_accept_invalid_hostnames = false;    // "dangerousAcceptInvalidHostnames"
};

// Reads a parsed section; the error text names the expected form ("struct Feed") or the member's.
support::Result<Feed, support::json::Error> read_feed(const support::json::Value& section);
// Reads a section from its JSON text (a key given twice is refused here).
support::Result<Feed, support::json::Error> read_feed_text(std::string_view text);

}  // namespace lm_desktop::update
