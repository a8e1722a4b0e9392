/*
 * Reads an update feed from JSON into a Feed. Each of the six known members is Defaulted: when
 * present it overwrites the Feed's default through its own reader. json::read_record applies them,
 * and its error becomes the result. read_feed_text parses the text first and hands the value on.
 */
#include "lm_desktop/update_feed.hpp"

#include <array>

namespace lm_desktop::update {

namespace json = support::json;

support::Result<Feed, json::Error> read_feed(const json::Value& section) {
  using Presence = json::Member::Presence;
  Feed feed;
  auto read_endpoint = [&feed](const json::Value& v) -> support::Status<json::Error> {
    if (!v.is_string()) return support::Err(json::invalid_type(v, "a string"));
    auto url = support::Url::parse(v.get_ref<const std::string&>());
    // A string that is not a URL fails the whole feed, with an invalid-value error carrying the
    // parser's message.
    if (!url) return support::Err(json::invalid_value(v, support::text(url.error())));
    feed.endpoints.push_back(std::move(*url));
    return support::Ok{};
  };
  const std::array<json::Member, 6> members{{
      {"endpoints", Presence::Defaulted, [&](const json::Value& v) {
         // Clearing first makes a given list replace any default endpoints rather than add to
         // them.
         feed.endpoints.clear();
         return json::read_array(v, read_endpoint);
       }},
      {"pubkey", Presence::Defaulted, [&](const json::Value& v) { return json::read_string(v, feed.pubkey); }},
      {"requireSignedVersion", Presence::Defaulted,
       [&](const json::Value& v) { return json::read_bool(v, feed.require_signed_version); }},
      {"dangerousInsecureTransportProtocol", Presence::Defaulted,
       [&](const json::Value& v) { return json::read_bool(v, feed.dangerous_insecure_transport_protocol); }},
      {"dangerousAcceptInvalidCerts", Presence::Defaulted,
       [&](const json::Value& v) { return json::read_bool(v, feed.dangerous_accept_invalid_certs); }},
      {"dangerousAcceptInvalidHostnames", Presence::Defaulted,
       [&](const json::Value& v) { return json::read_bool(v, feed.dangerous_accept_invalid_hostnames); }},
  }};
  if (auto status = json::read_record(section, "Feed", members); !status) return support::Err(std::move(status).error());
  return feed;
}

support::Result<Feed, json::Error> read_feed_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return support::Err(std::move(value).error());
  return read_feed(*value);
}

}  // namespace lm_desktop::update
