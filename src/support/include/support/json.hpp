#pragma once
// Strict JSON: one reader for the rules the stored files and wire records share, and the
// writers the app needs (compact with sorted keys; compact or two-space pretty with the caller's
// key order).
//
// Reading rules of a record (an object type with named members):
//  - the text is valid UTF-8 holding exactly one JSON value, with nothing but JSON white space
//    (space, tab, line feed, carriage return) around it; a byte-order mark is not white space;
//    no object at any depth may give a key twice; nesting deeper than 127 levels is refused;
//  - an object gives the members by name: unknown members are skipped, a missing member is
//    refused unless its presence allows it (Optional or Defaulted: left untouched); reading a
//    whole text (read_record_text), an unknown member's value only has to be JSON: the rules
//    above (repeated keys, depth, numbers too large for a double) are not applied to it, and an
//    unknown key may be given twice;
//  - an array gives the members in declaration order: more values than members are refused;
//    fewer values leave only Defaulted members untouched, any other missing member is refused
//    ("invalid length 0, expected struct Settings with 1 element");
//  - any other value is refused with a text that names the expected form, e.g. "struct Settings";
//  - a member of the wrong type is refused with a text that names the expected type.
//
// Error texts follow one style: "invalid type: string \"x\", expected struct Settings",
// "missing field `origin`", "duplicate field `origin`", "trailing characters".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"
#include "support/time.hpp"

namespace support::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The text of a refusal, like "invalid type: string \"x\", expected struct Settings".
using Error = std::string;

// What to do with a key given twice in one object.
enum class Duplicates : bool {
  Refuse,    // records: "duplicate field `k`"
  LastWins,  // free JSON values that are only passed on (a message relayed as it is)
};

// Parses one JSON value under the strict rules above (UTF-8, trailing text, duplicate keys in any
// object at any depth, depth limit, finite numbers).
Result<Value, Error> parse(std::string_view text, Duplicates duplicates = Duplicates::Refuse);

// Whether a refusal is about the JSON text itself (syntax, UTF-8, trailing text, depth) or about
// its data (a key given twice, a member missing or of the wrong type). An HTTP body reader answers
// the first with 400 and the second with 422.
enum class Broken : bool { Syntax, Data };
Broken classify(const Error& error);

// A member reader: takes the member's value into the caller's record, or answers an error text.
using Reader = std::function<Status<Error>(const Value&)>;

// One member of a record: its JSON name, whether it may be absent, and how to take its value.
struct Member {
  std::string_view name;
  enum class Presence : unsigned char {
    Required,   // must be given in both forms
    Optional,   // may be absent from the object form (an optional value); the array form gives it
    Defaulted,  // may be absent from either form (a member with a default)
  } presence = Presence::Required;
  Reader read;
};

// Reads a record of the named type ("struct Settings" when type is "Settings") from a parsed value:
// the object form or the array form. Members that may be absent and are absent are left untouched.
Status<Error> read_record(const Value& value, std::string_view type, std::span<const Member> members);

// parse + read_record in one step, for a whole text that holds one record.
Status<Error> read_record_text(std::string_view text, std::string_view type, std::span<const Member> members);

// Typed member readers for the common kinds; each refuses a wrong type with the style above.
Status<Error> read_string(const Value& v, std::string& out);
Status<Error> read_optional_string(const Value& v, std::optional<std::string>& out);  // null: none
Status<Error> read_bool(const Value& v, bool& out);
Status<Error> read_u64(const Value& v, std::uint64_t& out);
// An RFC 3339 date-time text, its offset kept.
Status<Error> read_date_time(const Value& v, time::DateTime& out);
// A JSON array ("a sequence"): each element in order goes to `element`; the first error ends it.
Status<Error> read_array(const Value& v, const Reader& element);

// Refusal texts for readers of other kinds: "invalid type: <what v is>, expected <expected>" and
// "invalid value: <what v is>, expected <expected>".
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
// What a value is, as the refusal texts name it: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
// A text between double quotes with \", \\, \t, \r, \n, \0 escaped and other control characters
// written as \u{hex}, as the refusal texts show strings.
std::string quote(std::string_view text);

// Compact JSON: no white space, object keys in ascending byte order at every depth. Strings carry
// only the escapes JSON requires (\" \\ \b \t \n \f \r, other controls as \u00xx); "/" and
// non-ASCII characters are written as they are. Floating-point numbers are written in their
// shortest round-trip form with a decimal point ("1.0", "0.001", "1e30"); non-finite ones as null.
// Invalid UTF-8 in a string is written as U+FFFD.
std::string write_sorted(const Value& value);
// The text of one JSON value, read as `parse` with Duplicates::LastWins reads it, written as
// `write_sorted` writes that value; none where `parse` refuses the text. Reads and writes in one
// pass without building the value, so it needs about the text's size again.
std::optional<std::string> rewrite_sorted(std::string text);

// Text kept as pieces of one buffer and handed on in an order of its own: a writer puts what it
// wrote in order by pointing at its parts instead of moving them. Pieces that follow each other in
// the buffer are one piece. The buffer is reused from one use to the next. A piece may also be
// borrowed: bytes outside the buffer, which its owner keeps as they are while the pieces are used.
class Pieces {
 public:
  struct Span {
    std::size_t offset;  // in the buffer; unused for a borrowed piece
    std::size_t size;
    const char* borrowed = nullptr;  // where a borrowed piece's bytes are
  };

  Pieces() = default;
  Pieces(Pieces&&) noexcept = default;
  Pieces& operator=(Pieces&&) noexcept = default;

  // Appends `text` as a piece of its own.
  void append(std::string_view text);
  // Appends a copy of every piece of `other`, in its order.
  void append(const Pieces& other);
  // The pieces in order; each one's bytes start at `bytes(span)`.
  const std::vector<Span>& spans() const { return spans_; }
  const char* bytes(const Span& span) const { return span.borrowed ? span.borrowed : bytes_.get() + span.offset; }
  // Bytes in all the pieces.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string joined() const;
  // Forgets every piece; the buffer is kept for the next use unless it holds more than `keep` bytes.
  void clear(std::size_t keep);

  // For writers: room for `more` bytes after the buffer's used part, which starts at `used()`.
  char* room(std::size_t more) {
    if (capacity_ - used_ < more) grow(more);
    return bytes_.get() + used_;
  }
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return capacity_; }
  // Marks the buffer used up to `used` (which may shrink it) without making a piece of it.
  void set_used(std::size_t used) { used_ = used; }
  // Makes [offset, offset + size) of the buffer the next piece.
  void add(std::size_t offset, std::size_t size);
  // Makes `text`, which stays where it is, the next piece.
  void borrow(std::string_view text);

 private:
  void grow(std::size_t more);

  std::unique_ptr<char[]> bytes_;  // not initialised: only the used part is ever read
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::vector<Span> spans_;
  std::size_t size_ = 0;
};

// Whether a re-writing may borrow long runs of the text that it writes as they are, instead of
// copying them: only where the text stays as it is until the pieces have been used.
enum class Borrow : bool { No, Yes };

// Appends the text of one JSON value to `out`, as `rewrite_sorted` writes it; false, with nothing
// appended, where `parse` refuses the text. The outermost object is put in order by its pieces.
bool rewrite_sorted(std::string_view text, Pieces& out, Borrow borrow = Borrow::No);
// Appends the text as a JSON string, escaped as the writers here escape; for answers built by hand.
// Throws std::invalid_argument for a text that is not valid UTF-8, which no answer may carry.
void append_string(std::string& out, std::string_view text);
// Compact JSON with the caller's key order.
std::string write_compact(const Ordered& value);
// Two-space indented JSON with the caller's key order: "key": value, "[]" and "{}" when empty,
// no final newline.
std::string write_pretty(const Ordered& value);

}  // namespace support::json
