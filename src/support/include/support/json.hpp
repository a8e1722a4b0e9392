#pragma once
// Strict JSON: one reader for the rules the stored files and wire records share, and the two
// writers the app needs (compact with sorted keys; two-space pretty with the caller's key order).
//
// Reading rules of a record (an object type with named members):
//  - the text is valid UTF-8 holding exactly one JSON value, with nothing but white space after it
//    (a byte-order mark is not white space);
//  - an object gives the members by name: unknown members are skipped, a member given twice is
//    refused, a missing member takes its default when it has one and is refused otherwise;
//  - an array gives the members in declaration order (fewer values: the rest take their
//    defaults or are refused; more values are refused);
//  - any other value is refused with a text that names the expected form, e.g. "struct Settings";
//  - a member of the wrong type is refused with a text that names the expected type.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace support::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The text of a refusal, like "invalid type: string \"x\", expected struct Settings".
using Error = std::string;

// Parses one JSON value under the strict rules above (UTF-8, trailing text, duplicate keys in any
// object at any depth).
Result<Value, Error> parse(std::string_view text);

// One member of a record: its JSON name, whether it may be absent, and how to take its value.
struct Member {
  std::string_view name;
  enum class Presence : bool { Required, Optional } presence = Presence::Required;
  // Reads the member's value into the caller's record; answers an error text for a wrong type.
  std::function<Status<Error>(const Value&)> read;
};

// Reads a record of the named type ("struct Settings" when type is "Settings") from a parsed value:
// the object form or the array form. Optional members that are absent are left untouched.
Status<Error> read_record(const Value& value, std::string_view type, std::span<const Member> members);

// Typed member readers for the common kinds; each refuses a wrong type with serde-like text.
Status<Error> read_string(const Value& v, std::string& out);
Status<Error> read_optional_string(const Value& v, std::optional<std::string>& out);  // null: none
Status<Error> read_bool(const Value& v, bool& out);
Status<Error> read_u64(const Value& v, std::uint64_t& out);

// Compact JSON: no white space, object keys in ascending byte order at every depth.
std::string write_sorted(const Value& value);
// Two-space indented JSON with the caller's key order (ordered_json), "key": value, no final newline.
std::string write_pretty(const Ordered& value);

}  // namespace support::json
