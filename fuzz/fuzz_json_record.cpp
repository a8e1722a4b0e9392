// The strict record reader on a small record: an optional text, a flag and a list of nested
// records. Whatever it accepts must survive the writers unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"

namespace json = support::json;
using Presence = json::Member::Presence;

namespace {

struct Child {
  std::string name;
};

struct Item {
  std::optional<std::string> label;
  bool on = false;
  std::vector<Child> children;
};

support::Status<json::Error> read_child(const json::Value& v, Child& c) {
  const json::Member members[] = {
      {"name", Presence::Required, [&](const json::Value& m) { return json::read_string(m, c.name); }},
  };
  return json::read_record(v, "Child", members);
}

// From a parsed value, or straight from the text (which skips unknown members unseen).
support::Status<json::Error> read_item(const json::Value* v, std::string_view text, Item& item) {
  const json::Member members[] = {
      {"label", Presence::Optional, [&](const json::Value& m) { return json::read_optional_string(m, item.label); }},
      {"on", Presence::Required, [&](const json::Value& m) { return json::read_bool(m, item.on); }},
      {"children", Presence::Defaulted,
       [&](const json::Value& m) {
         return json::read_array(m, [&](const json::Value& e) {
           Child c;
           auto status = read_child(e, c);
           if (status) item.children.push_back(std::move(c));
           return status;
         });
       }},
  };
  return v ? json::read_record(*v, "Item", members) : json::read_record_text(text, "Item", members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  auto lenient = json::parse(text, json::Duplicates::LastWins);
  // Refusing repeated keys is the only difference between the two modes.
  if (value && (!lenient || *lenient != *value)) std::abort();
  if (lenient) {
    auto again = json::parse(json::write_sorted(*lenient));
    if (!again || *again != *lenient) std::abort();
  }
  Item from_text;
  auto text_status = read_item(nullptr, text, from_text);
  if (!text_status && text_status.error().empty()) std::abort();
  if (!value) {
    if (value.error().empty()) std::abort();
    return 0;
  }
  // Everything the reader accepts is valid UTF-8 and writes back to the same value.
  const std::string sorted = json::write_sorted(*value);
  if (!support::utf8::valid(sorted)) std::abort();
  auto again = json::parse(sorted);
  if (!again || *again != *value) std::abort();
  if (json::write_sorted(*again) != sorted) std::abort();
  auto pretty = json::parse(json::write_pretty(json::Ordered(*value)));
  if (!pretty || *pretty != *value) std::abort();

  Item item;
  auto status = read_item(&*value, text, item);
  if (!status && status.error().empty()) std::abort();
  // Where the whole text passes the strict rules, skipping unknown members changes nothing.
  if (status.has_value() != text_status.has_value()) std::abort();
  if (status && (item.label != from_text.label || item.on != from_text.on ||
                 item.children.size() != from_text.children.size()))
    std::abort();
  return 0;
}
