#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

namespace support::json {
namespace {

// Deeper nesting than this is refused, so that the recursive writers and readers stay within a
// small stack whatever a peer sends.
constexpr std::size_t kMaxDepth = 128;

// Builds the value while refusing what nlohmann's own parser lets through: a key given twice,
// nesting beyond the limit and numbers that do not fit a double.
class StrictBuilder {
 public:
  StrictBuilder(Value& root, Duplicates duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t n, const std::string& /*text*/) {
    if (!std::isfinite(n)) return fail("number out of range");
    return put(Value(n));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t& /*b*/) { return fail("expected value"); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool key(std::string& k) {
    Value& object = *stack_.back();
    if (duplicates_ == Duplicates::Refuse && object.contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    const std::string_view what = ex.what();
    if (what.find("unexpected end of input") != std::string_view::npos) {
      error_ = "EOF while parsing a value";
    } else if (what.find("expected end of input") != std::string_view::npos) {
      error_ = "trailing characters";
    } else if (what.find("number overflow") != std::string_view::npos) {
      error_ = "number out of range";
    } else if (what.find("control character") != std::string_view::npos) {
      error_ = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (what.find("UTF-8") != std::string_view::npos || what.find("surrogate") != std::string_view::npos) {
      error_ = "invalid unicode code point";
    } else if (what.find("end of input") != std::string_view::npos && position >= size_) {
      error_ = "EOF while parsing a value";
    } else if (last_token.empty() && position >= size_) {
      error_ = "EOF while parsing a value";
    } else {
      error_ = "expected value";
    }
    return false;
  }

  void set_size(std::size_t size) { size_ = size; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished scalar: as the root, as the next array element, or under the pending key.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (stack_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Value& root_;
  Duplicates duplicates_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  std::size_t size_ = 0;
};

// ---- writing ----------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when it is not a valid sequence.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0U) == 0x80U; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes written as they are goes in at once.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4U]);
          out.push_back(kHex[c & 0xFU]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// The shortest text that reads back as the same double, laid out with a decimal point or an
// exponent as the other JSON writers of the ecosystem do ("1.0", "12.34", "0.001234", "1e30",
// "1.234e33", "1e-7").
std::string format_float(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const auto length = static_cast<int>(digits.size());
  // value = digits * 10^k with 10^(kk-1) <= value < 10^kk
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

template <typename J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(',');
        out += std::to_string(bytes[i]);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        write_value(out, element, indent, depth + 1);
      }
      if (indent > 0 && !first) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        write_string(out, it.key());
        out += indent > 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent > 0 && !first) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

std::string expecting(std::string_view type) { return "struct " + std::string(type); }

std::string members_text(std::size_t n) { return n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements"; }

}  // namespace

Result<Value, Error> parse(std::string_view text, Duplicates duplicates) {
  // nlohmann skips a leading byte-order mark; a BOM is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return Err(Error("expected value"));
  // nlohmann also takes a zero byte for the end of the input. Inside a string it is a control
  // character; anywhere else it is no JSON at all.
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
    auto before = parse(text.substr(0, zero), duplicates);
    if (before) return Err(Error("trailing characters"));
    if (before.error() == "EOF while parsing a value") return Err(Error("expected value"));
    return before;
  }
  Value root;
  StrictBuilder builder(root, duplicates);
  builder.set_size(text.size());
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Err(Error(e.what()));
  }
  if (!ok) return Err(builder.error().empty() ? Error("expected value") : builder.error());
  return root;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      // The C1 controls (U+0080 to U+009F) are not printable.
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        const unsigned cp = static_cast<unsigned char>(text[i + 1]);
        out += "\\u{";
        out.push_back(kHex[cp >> 4U]);
        out.push_back(kHex[cp & 0xFU]);
        out += "}";
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4U]);
          out.push_back(kHex[c & 0xFU]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      return "floating point `" + (std::isfinite(d) ? format_float(d) : std::string(std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf")) + "`";
    }
    case Value::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case Value::value_t::binary:
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
  }
  return "null";
}

Broken classify(const Error& error) {
  for (std::string_view data : {"duplicate field ", "missing field ", "invalid type: ", "invalid value: ", "invalid length "}) {
    if (error.starts_with(data)) return Broken::Data;
  }
  return Broken::Syntax;
}

Error invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Error invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

Status<Error> read_record(const Value& value, std::string_view type, std::span<const Member> members) {
  using Presence = Member::Presence;
  if (value.is_object()) {
    for (const Member& member : members) {
      const auto it = value.find(member.name);
      if (it == value.end()) {
        if (member.presence == Presence::Required) return Err("missing field `" + std::string(member.name) + "`");
        continue;
      }
      if (auto status = member.read(*it); !status) return status;
    }
    return Ok{};
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i >= given) {
        if (members[i].presence == Presence::Defaulted) continue;
        return Err("invalid length " + std::to_string(given) + ", expected " + expecting(type) + members_text(members.size()));
      }
      if (auto status = members[i].read(value[i]); !status) return status;
    }
    if (given > members.size()) return Err(Error("trailing characters"));
    return Ok{};
  }
  return Err(invalid_type(value, expecting(type)));
}

Status<Error> read_record_text(std::string_view text, std::string_view type, std::span<const Member> members) {
  auto value = parse(text);
  if (!value) return Err(std::move(value).error());
  return read_record(*value, type, members);
}

Status<Error> read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return Ok{};
}

Status<Error> read_optional_string(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok{};
  }
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return Ok{};
}

Status<Error> read_bool(const Value& v, bool& out) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return Ok{};
}

Status<Error> read_u64(const Value& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return Ok{};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return Err(invalid_value(v, "u64"));
    out = static_cast<std::uint64_t>(n);
    return Ok{};
  }
  return Err(invalid_type(v, "u64"));
}

Status<Error> read_date_time(const Value& v, time::DateTime& out) {
  static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  if (!v.is_string()) return Err(invalid_type(v, kExpected));
  auto parsed = time::DateTime::parse(v.get_ref<const std::string&>());
  if (!parsed) return Err(invalid_value(v, kExpected));
  out = *parsed;
  return Ok{};
}

Status<Error> read_array(const Value& v, const Reader& element) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  for (const Value& e : v) {
    if (auto status = element(e); !status) return status;
  }
  return Ok{};
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string write_sorted(const Value& value) {
  // The object map of Value keeps its keys in std::string order, which is byte order.
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) throw std::invalid_argument("a text that is not valid UTF-8 cannot be written as JSON");
  write_string(out, text);
}

std::string write_compact(const Ordered& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_pretty(const Ordered& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace support::json
