#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"

namespace support::json {
namespace {

// Deeper nesting than this is refused, so that the recursive writers and readers stay within a
// small stack whatever a peer sends.
constexpr std::size_t kMaxDepth = 128;

// Builds the value while refusing what nlohmann's own parser lets through: a key given twice,
// nesting beyond the limit and numbers that do not fit a double.
//
// For a record, the values of the top-level object's unknown members are skipped unseen: they need
// only be JSON, whatever keys they repeat or numbers they hold, and an unknown key may come twice.
class StrictBuilder {
 public:
  StrictBuilder(Value& root, Duplicates duplicates, const std::span<const Member>* record)
      : root_(root), duplicates_(duplicates), record_(record) {}

  bool null() { return skipped() || put(Value(nullptr)); }
  bool boolean(bool b) { return skipped() || put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return number(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return number(Value(n)); }
  bool number_float(Value::number_float_t n, const std::string& /*text*/) {
    if (!std::isfinite(n)) return fail("number out of range");
    return number(Value(n));
  }

  // Numbers of the text that do not fit a double, by their place among its numbers: the text the
  // parser sees holds 0 in their place.
  void set_too_large(std::vector<bool> flags) { too_large_ = std::move(flags); }
  bool string(std::string& s) { return skipped() || put(Value(std::move(s))); }
  bool binary(Value::binary_t& /*b*/) { return fail("expected value"); }

  bool start_object(std::size_t /*size*/) { return skipped_open() || open(Value::object()); }
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    if (record_ != nullptr && stack_.size() == 1 && stack_.back() == &root_ && !known(k)) {
      skip_next_ = true;
      return true;
    }
    Value& object = *stack_.back();
    if (duplicates_ == Duplicates::Refuse && object.contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return skipped_open() || open(Value::array()); }
  bool end_array() { return close(); }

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
  bool number(Value&& v) {
    const std::size_t index = numbers_++;
    if (skipped()) return true;
    if (index < too_large_.size() && too_large_[index]) return fail("number out of range");
    return put(std::move(v));
  }
  bool open(Value&& container) {
    if (stack_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool known(std::string_view k) const {
    for (const Member& m : *record_)
      if (m.name == k) return true;
    return false;
  }
  // Whether a scalar belongs to a skipped value (and so is dropped).
  bool skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    skip_next_ = false;
    return true;
  }
  // Whether an object or array opens a skipped value (or lies inside one).
  bool skipped_open() {
    if (skip_depth_ == 0 && !skip_next_) return false;
    skip_next_ = false;
    ++skip_depth_;
    return true;
  }

  Value& root_;
  Duplicates duplicates_;
  const std::span<const Member>* record_;
  std::vector<bool> too_large_;
  std::size_t numbers_ = 0;
  bool skip_next_ = false;          // the next value is an unknown member's
  std::size_t skip_depth_ = 0;      // open objects and arrays of the value being skipped
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  std::size_t size_ = 0;
};

// ---- writing ----------------------------------------------------------------------------------

// The length of the UTF-8 character at `i`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const utf8::Sequence read = utf8::decode(s, i);
  return read.complete ? read.length : 0;
}

// One ASCII character of a string's text as it is written: escaped only where JSON requires.
template <typename Out>
void write_ascii(Out& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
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
}

void write_string(std::string& out, std::string_view s) {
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
    write_ascii(out, c);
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

// ---- re-writing a text as it is read -----------------------------------------------------------

// A text written byte by byte without a call or a check of capacity's growth per byte.
// The writer's end of a Pieces buffer, its offsets the buffer's own. It keeps the buffer's
// position to itself while it writes and hands it back with `commit`.
class Output {
 public:
  explicit Output(Pieces& pieces) : pieces_(pieces), size_(pieces.used()) { refresh(0); }
  [[gnu::always_inline]] void reserve(std::size_t more) {
    if (cap_ - size_ < more) refresh(more);
  }
  [[gnu::always_inline]] void push_back(char c) {
    if (size_ == cap_) refresh(1);
    data_[size_++] = c;
  }
  [[gnu::always_inline]] void append(const char* data, std::size_t size) {
    if (cap_ - size_ < size) refresh(size);
    std::memcpy(data_ + size_, data, size);
    size_ += size;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  Output& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  void pop_back() { --size_; }
  // Moves the end to `size`: back, or on over bytes written through `end()`.
  void resize(std::size_t size) { size_ = size; }
  std::size_t size() const { return size_; }
  const char* data() const { return data_; }
  // Where the next byte goes; `reserve` first.
  char* end() { return data_ + size_; }
  void commit() { pieces_.set_used(size_); }

 private:
  [[gnu::noinline]] void refresh(std::size_t more) {
    pieces_.set_used(size_);
    data_ = pieces_.room(more) - size_;
    cap_ = pieces_.capacity();
  }

  Pieces& pieces_;
  char* data_ = nullptr;
  std::size_t size_;
  std::size_t cap_ = 0;
};

// Reads one JSON value under the reading rules of `parse` (a key given twice: the last wins) and
// writes it as `write_sorted` would, without building the value: every object's members are
// written as they come and put in key order when the object closes. Needs about the text's size
// again, where the value would take many times that.
class Rewriter {
 public:
  Rewriter(std::string_view text, Pieces& pieces, Borrow borrow)
      : p_(text.data()),
        end_(text.data() + text.size()),
        pieces_(pieces),
        out_(pieces),
        base_(pieces.used()),
        space_(workspace()),
        members_(space_.members),
        index_(space_.index),
        borrow_(borrow == Borrow::Yes) {
    out_.reserve(text.size() + 16);
    members_.clear();
  }
  ~Rewriter() {
    // What one very large value needed is not kept for the next.
    if (members_.capacity() > 4096) std::vector<Member>().swap(members_);
    if (index_.capacity() > 4096) std::vector<std::size_t>().swap(index_);
    if (space_.scratch_size > 64 * 1024) {
      space_.scratch.reset();
      space_.scratch_size = 0;
    }
  }
  Rewriter(const Rewriter&) = delete;
  Rewriter& operator=(const Rewriter&) = delete;

  // Reads the whole text and adds what it wrote to the pieces; false, with nothing added, when it
  // is not exactly one acceptable JSON value.
  bool run() {
    space();
    const bool ok = value(0) && (space(), p_ == end_);
    if (!ok) {
      out_.resize(base_);
      out_.commit();
      return false;
    }
    out_.commit();
    if (!root_unsorted_) {
      add_written(base_, out_.size());
      return true;
    }
    // The outermost object is put in order by its pieces: "{", the members with a comma between
    // them (any member's own, but the last's, is one), "}".
    sort_members(0, members_.size());
    const std::size_t comma = members_[0].end;
    pieces_.add(base_, 1);
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (i > 0) pieces_.add(comma, 1);
      const Member& m = members_[index_[i]];
      add_written(m.key, m.end);
    }
    pieces_.add(out_.size() - 1, 1);
    return true;
  }

 private:
  struct Member {
    std::size_t key;       // where its key's opening quote is in the buffer
    std::size_t key_size;  // of the written key, quotes included
    std::size_t end;       // just after its value
    bool escaped;          // whether the written key holds an escape
  };
  // What a rewriter works in, kept by each thread from one value to the next: values come many
  // and small, and growing these anew for each cost more than reading it.
  struct Workspace {
    std::vector<Member> members;
    std::vector<std::size_t> index;
    std::unique_ptr<char[]> scratch;
    std::size_t scratch_size = 0;
  };
  static Workspace& workspace() {
    static thread_local Workspace space;
    return space;
  }
  // A run of the text borrowed instead of copied: `at` is where it stands in what was written,
  // which holds nothing of it.
  struct Hole {
    std::size_t at;
    const char* text;
    std::size_t size;
  };
  // Runs at least this long are borrowed, where borrowing is allowed: below it, copying costs
  // less than a piece of its own.
  static constexpr std::size_t borrow_least = 16 * 1024;

  // The first of holes_ at or after `at` in what was written, from `from` on.
  std::vector<Hole>::iterator hole_from(std::vector<Hole>::iterator from, std::size_t at) {
    return std::lower_bound(from, holes_.end(), at, [](const Hole& hole, std::size_t x) { return hole.at < x; });
  }
  // Makes [from, to) of what was written the next pieces, each borrowed run in its place.
  void add_written(std::size_t from, std::size_t to) {
    for (auto hole = hole_from(holes_.begin(), from); hole != holes_.end() && hole->at < to; ++hole) {
      pieces_.add(from, hole->at - from);
      pieces_.borrow({hole->text, hole->size});
      from = hole->at;
    }
    pieces_.add(from, to - from);
  }

  void space() {
    // Compact text has none; one test tells.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    out_.append(word);
    p_ += word.size();
    return true;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(borrow_);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool array(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    ++p_;
    out_.push_back('[');
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    while (true) {
      space();
      if (!value(depth + 1)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      out_.push_back(',');
    }
    ++p_;
    out_.push_back(']');
    return true;
  }

  bool object(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    ++p_;
    out_.push_back('{');
    const std::size_t first = members_.size();
    bool sorted = true;
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out_.push_back('}');
      return true;
    }
    while (true) {
      space();
      if (p_ == end_ || *p_ != '"') return false;
      const std::size_t key = out_.size();
      escaped_ = false;
      // Keys stay in what was written, where they are compared.
      if (!string(false)) return false;
      const std::size_t key_size = out_.size() - key;
      const bool escaped = escaped_;
      // Ascending and distinct so far: nothing to do when the object closes.
      if (sorted && members_.size() > first && compare_keys(members_.back(), {key, key_size, 0, escaped}) >= 0)
        sorted = false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      out_.push_back(':');
      space();
      if (!value(depth + 1)) return false;
      // Built whole in place: a member stored in parts and then copied stalls the copy.
      members_.push_back({key, key_size, out_.size(), escaped});
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      out_.push_back(',');
    }
    ++p_;
    if (!sorted) {
      if (depth == 0) {
        root_unsorted_ = true;
      } else {
        order(first, members_.size());
      }
    }
    // The outermost object's members stay for `run`.
    if (depth > 0) members_.resize(first);
    out_.push_back('}');
    return true;
  }

  // Members [from, to) of one object into index_, in ascending key order, each key once with its
  // last value.
  void sort_members(std::size_t from, std::size_t to) {
    index_.clear();
    for (std::size_t i = from; i < to; ++i) index_.push_back(i);
    const auto before = [&](std::size_t a, std::size_t b) { return compare_keys(members_[a], members_[b]) < 0; };
    // Objects are mostly small: insertion is the quickest stable sort for them, and tells whether
    // a key came twice.
    bool twice = true;
    if (index_.size() <= 32) {
      twice = false;
      for (std::size_t i = 1; i < index_.size(); ++i) {
        const std::size_t moving = index_[i];
        std::size_t j = i;
        int c = 0;
        for (; j > 0 && (c = compare_keys(members_[moving], members_[index_[j - 1]])) < 0; --j) index_[j] = index_[j - 1];
        index_[j] = moving;
        twice = twice || c == 0;
      }
    } else {
      std::stable_sort(index_.begin(), index_.end(), before);
    }
    if (!twice) return;
    // Of equal keys, stable order puts the last given last: only that one is kept.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (i + 1 < index_.size() && compare_keys(members_[index_[i]], members_[index_[i + 1]]) == 0) continue;
      index_[kept++] = index_[i];
    }
    index_.resize(kept);
  }

  // Rewrites members [from, to) of one object, the last thing written, in order.
  void order(std::size_t from, std::size_t to) {
    sort_members(from, to);
    const std::size_t begin = members_[from].key;
    // In order they take no more room than as given, duplicates left out.
    const std::size_t room = out_.size() - begin;
    if (space_.scratch_size < room) {
      space_.scratch.reset(new char[room]);
      space_.scratch_size = room;
    }
    char* const scratch = space_.scratch.get();
    char* at = scratch;
    // Runs borrowed inside the members move with them; those of a key given twice go with it.
    const auto own_holes = hole_from(holes_.begin(), begin);
    std::vector<Hole> moved;
    for (std::size_t i = 0; i < index_.size(); ++i) {
      if (i > 0) *at++ = ',';
      const Member& m = members_[index_[i]];
      const std::size_t now = begin + static_cast<std::size_t>(at - scratch);
      for (auto hole = hole_from(own_holes, m.key); hole != holes_.end() && hole->at < m.end; ++hole)
        moved.push_back({now + (hole->at - m.key), hole->text, hole->size});
      std::memcpy(at, out_.data() + m.key, m.end - m.key);
      at += m.end - m.key;
    }
    out_.resize(begin);
    out_.append(scratch, static_cast<std::size_t>(at - scratch));
    holes_.erase(own_holes, holes_.end());
    holes_.insert(holes_.end(), moved.begin(), moved.end());
  }

  // Compares two written keys by the bytes they stand for.
  int compare_keys(const Member& a, const Member& b) const {
    if (!a.escaped && !b.escaped) {
      // Without escapes a key's bytes are the ones written between its quotes.
      const std::size_t x_size = a.key_size - 2;
      const std::size_t y_size = b.key_size - 2;
      const auto* x = reinterpret_cast<const unsigned char*>(out_.data() + a.key + 1);
      const auto* y = reinterpret_cast<const unsigned char*>(out_.data() + b.key + 1);
      // Keys are short: a loop beats a call.
      const std::size_t common = std::min(x_size, y_size);
      for (std::size_t i = 0; i < common; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
      return x_size < y_size ? -1 : x_size > y_size ? 1 : 0;
    }
    const char* x = out_.data() + a.key + 1;
    const char* y = out_.data() + b.key + 1;
    while (true) {
      const int cx = next_key_byte(x);
      const int cy = next_key_byte(y);
      if (cx != cy) return cx < cy ? -1 : 1;
      if (cx < 0) return 0;
    }
  }
  // The next byte a written string stands for, or -1 at its closing quote. Written strings hold
  // only the escapes write_string makes.
  static int next_key_byte(const char*& s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') return -1;
    if (c != '\\') {
      ++s;
      return c;
    }
    const char kind = s[1];
    s += 2;
    switch (kind) {
      case 'b': return '\b';
      case 't': return '\t';
      case 'n': return '\n';
      case 'f': return '\f';
      case 'r': return '\r';
      case 'u': {
        const int high = hex(s[2]);
        const int low = hex(s[3]);
        s += 4;
        return high * 16 + low;
      }
      default: return static_cast<unsigned char>(kind);  // '"' or '\\'
    }
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string: its text checked and decoded, then written with only the escapes JSON requires.
  // With `may_borrow`, long runs written as they are are borrowed from the text.
  bool string(bool may_borrow) {
#if defined(__SSE2__)
    // Most strings are short and plain: one block holds the whole of one.
    if (end_ - p_ >= 17) {
      out_.reserve(17);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1));
      char* to = out_.end();
      *to = '"';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 1), v);
      const int mask = _mm_movemask_epi8(stops(v));
      if (mask != 0) {
        const auto n = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        if (p_[1 + n] == '"') {
          // The closing quote was copied with the block.
          out_.resize(out_.size() + n + 2);
          p_ += n + 2;
          return true;
        }
      }
    }
#endif
    ++p_;
    out_.push_back('"');
    while (true) {
      // Runs of plain printable ASCII are copied as they are, or borrowed.
      if (may_borrow) {
        borrow_plain_run();
      } else {
        copy_plain_run();
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out_.push_back('"');
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        out_.append(p_, n);
        p_ += n;
        continue;
      }
      if (!escape()) return false;
    }
  }

  // Past a backslash: one escape, decoded and written again as write_string would.
  bool escape() {
    escaped_ = true;
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    p_ += 2;
    // The one-letter escapes, and the bytes they stand for.
    static constexpr std::string_view letters = "\"\\/bfnrt";
    static constexpr std::string_view bytes = "\"\\/\b\f\n\r\t";
    if (const auto at = letters.find(kind); at != std::string_view::npos) {
      write_ascii(out_, static_cast<unsigned char>(bytes[at]));
      return true;
    }
    if (kind != 'u') return false;
    long unit = code_unit();
    if (unit < 0) return false;
    std::uint32_t point = static_cast<std::uint32_t>(unit);
    if (point >= 0xDC00 && point <= 0xDFFF) return false;
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const long low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      point = 0x10000 + ((point - 0xD800) << 10U) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
    put_code_point(point);
    return true;
  }
  // Four hex digits after "\u", or -1.
  long code_unit() {
    if (end_ - p_ < 4) return -1;
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    p_ += 4;
    return unit;
  }
  void put_code_point(std::uint32_t point) {
    if (point < 0x80) {
      write_ascii(out_, static_cast<unsigned char>(point));
      return;
    }
    if (point < 0x800) {
      out_.push_back(static_cast<char>(0xC0U | (point >> 6U)));
    } else if (point < 0x10000) {
      out_.push_back(static_cast<char>(0xE0U | (point >> 12U)));
      out_.push_back(static_cast<char>(0x80U | ((point >> 6U) & 0x3FU)));
    } else {
      out_.push_back(static_cast<char>(0xF0U | (point >> 18U)));
      out_.push_back(static_cast<char>(0x80U | ((point >> 12U) & 0x3FU)));
      out_.push_back(static_cast<char>(0x80U | ((point >> 6U) & 0x3FU)));
    }
    out_.push_back(static_cast<char>(0x80U | (point & 0x3FU)));
  }

  // Copies the run of bytes that are written as they are (printable ASCII but '"' and '\\'),
  // looking for its end and copying in the same pass.
#if defined(__SSE2__)
  // The bytes of `v` that end a plain run.
  static __m128i stops(__m128i v) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed: bytes from 0x80 up are negative, so below 0x20 too.
    return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
  }
#endif

  // The end of the run of bytes that are written as they are, from `p` on.
  const char* plain_end(const char* p) const {
#if defined(__SSE2__)
    // Four blocks to a test: a long run costs little more than reading it.
    while (end_ - p >= 64) {
      const __m128i a = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      const __m128i b = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
      const __m128i c = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
      const __m128i d = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
      p += 64;
    }
    while (end_ - p >= 16) {
      const int mask = _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    while (p != end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p;
    }
    return p;
  }

  // The run of bytes that are written as they are: borrowed when it is long, else copied.
  void borrow_plain_run() {
    const char* run = p_;
    p_ = plain_end(run);
    const auto size = static_cast<std::size_t>(p_ - run);
    if (size >= borrow_least) {
      holes_.push_back({out_.size(), run, size});
    } else {
      out_.append(run, size);
    }
  }

  void copy_plain_run() {
    const char* p = p_;
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // All 16 go out; only those before the run's end count.
      out_.reserve(16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out_.end()), v);
      const int mask = _mm_movemask_epi8(stops(v));
      if (mask != 0) {
        const auto n = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        out_.resize(out_.size() + n);
        p_ = p + n;
        return;
      }
      out_.resize(out_.size() + 16);
      p += 16;
    }
#endif
    // Fewer than a block left: the bytes one by one.
    p_ = plain_end(p);
    out_.append(p, static_cast<std::size_t>(p_ - p));
  }

  // A number as `parse` takes it: an integer that fits 64 bits stays as written ("-0" is 0),
  // anything else is read as a double (which must be finite) and written by format_float.
  bool number() {
    const char* start = p_;
    const char* q = p_;
    if (q != end_ && *q == '-') ++q;
    if (q == end_ || *q < '0' || *q > '9') return false;
    const char* int_begin = q;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
    }
    const char* int_end = q;
    const char* frac_begin = nullptr;
    const char* frac_end = nullptr;
    bool exponent = false;
    if (q != end_ && *q == '.') {
      ++q;
      frac_begin = q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
      if (q == frac_begin) return false;
      frac_end = q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      exponent = true;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      const char* digits = q;
      while (q != end_ && *q >= '0' && *q <= '9') ++q;
      if (q == digits) return false;
    }
    p_ = q;
    const bool negative = *start == '-';
    if (!frac_begin && !exponent) {
      const auto length = static_cast<std::size_t>(int_end - int_begin);
      if (length <= 18) {
        if (negative && length == 1 && *int_begin == '0') {
          out_.push_back('0');
        } else {
          out_.append(start, static_cast<std::size_t>(q - start));
        }
        return true;
      }
      bool fits;
      if (negative) {
        std::int64_t n = 0;
        fits = std::from_chars(start, q, n).ec == std::errc{};
      } else {
        std::uint64_t n = 0;
        fits = std::from_chars(start, q, n).ec == std::errc{};
      }
      if (fits) {
        out_.append(start, static_cast<std::size_t>(q - start));
        return true;
      }
    }
    if (frac_begin && !exponent && short_decimal(negative, int_begin, int_end, frac_begin, frac_end)) return true;
    std::string token(start, q);
    const double d = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    out_ += format_float(d);
    return true;
  }

  // A decimal without exponent of at most 15 significant digits between 1e-5 and 1e16: the
  // double it reads as has those digits as its shortest form (no two such decimals share a
  // double), so it is written with the digits it has, trailing zeros of its fraction dropped.
  bool short_decimal(bool negative, const char* int_begin, const char* int_end, const char* frac_begin,
                     const char* frac_end) {
    const bool whole_zero = int_end - int_begin == 1 && *int_begin == '0';
    while (frac_end != frac_begin && frac_end[-1] == '0') --frac_end;
    const char* first = frac_begin;
    std::size_t significant;
    if (!whole_zero) {
      significant = static_cast<std::size_t>((int_end - int_begin) + (frac_end - frac_begin));
      // Trailing zeros of the whole part count unless the fraction has digits left.
      if (frac_end == frac_begin) {
        const char* last = int_end;
        while (last != int_begin && last[-1] == '0') --last;
        significant = static_cast<std::size_t>(last - int_begin);
      }
      if (int_end - int_begin > 16) return false;
    } else {
      while (first != frac_end && *first == '0') ++first;
      if (first == frac_end) return false;  // zero: its sign matters, the general road keeps it
      if (first - frac_begin >= 5) return false;  // below 1e-5 it is written with an exponent
      significant = static_cast<std::size_t>(frac_end - first);
    }
    if (significant > 15) return false;
    if (negative) out_.push_back('-');
    out_.append(int_begin, static_cast<std::size_t>(int_end - int_begin));
    out_.push_back('.');
    if (frac_end == frac_begin) {
      out_.push_back('0');
    } else {
      out_.append(frac_begin, static_cast<std::size_t>(frac_end - frac_begin));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  Pieces& pieces_;
  Output out_;
  const std::size_t base_;       // where this value's text starts in the buffer
  Workspace& space_;
  std::vector<Member>& members_;     // of every object still open, outermost first
  std::vector<std::size_t>& index_;  // for ordering one object
  const bool borrow_;
  std::vector<Hole> holes_;  // in the order they stand in what was written
  bool escaped_ = false;  // whether the string just read held an escape
  bool root_unsorted_ = false;
};

std::string expecting(std::string_view type) { return "struct " + std::string(type); }

std::string members_text(std::size_t n) { return n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements"; }

}  // namespace

namespace {

// The JSON number at `i` (the grammar's longest match), or 0 bytes when none starts there.
std::size_t number_length(std::string_view t, std::size_t i) {
  const std::size_t start = i;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (digit(k)) {
      i = k;
      while (digit(i)) ++i;
    }
  }
  return i - start;
}

// The parser stops at a number that does not fit a double, wherever it stands. A record skips its
// unknown members whatever they hold, so such numbers become 0 for the parser, and the builder
// learns which ones they were (in the order the parser meets numbers) to refuse them where they
// count. Strings are passed over, so digits inside them are no numbers.
std::string tame_large_numbers(std::string_view text, std::vector<bool>& too_large) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
      k = std::min(k + 1, text.size());
      out.append(text.substr(i, k - i));
      i = k;
      continue;
    }
    if (const std::size_t n = number_length(text, i); n > 0) {
      // Read in the C locale whatever the process's locale is.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      const std::string token(text.substr(i, n));
      const bool large = !std::isfinite(strtod_l(token.c_str(), nullptr, c_locale));
      too_large.push_back(large);
      // The blank keeps what follows from joining the 0 ("1e999.5" stays no JSON).
      out += large ? std::string("0 ") : token;
      i += n;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// `record`: the members of a record read from the text, whose unknown members are skipped.
Result<Value, Error> parse_strict(std::string_view text, Duplicates duplicates, const std::span<const Member>* record) {
  // nlohmann skips a leading byte-order mark; a BOM is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return Err(Error("expected value"));
  // nlohmann also takes a zero byte for the end of the input. Inside a string it is a control
  // character; anywhere else it is no JSON at all.
  if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
    auto before = parse_strict(text.substr(0, zero), duplicates, record);
    if (before) return Err(Error("trailing characters"));
    if (before.error() == "EOF while parsing a value") return Err(Error("expected value"));
    return before;
  }
  Value root;
  StrictBuilder builder(root, duplicates, record);
  std::string tamed;
  if (record != nullptr) {
    std::vector<bool> too_large;
    tamed = tame_large_numbers(text, too_large);
    if (std::find(too_large.begin(), too_large.end(), true) != too_large.end()) {
      builder.set_too_large(std::move(too_large));
      text = tamed;
    }
  }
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

}  // namespace

Result<Value, Error> parse(std::string_view text, Duplicates duplicates) { return parse_strict(text, duplicates, nullptr); }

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
  auto value = parse_strict(text, Duplicates::Refuse, &members);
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

std::string write_sorted(const Value& value) {
  // The object map of Value keeps its keys in std::string order, which is byte order.
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  if (!utf8::valid(text)) throw std::invalid_argument("a text that is not valid UTF-8 cannot be written as JSON");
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

bool rewrite_sorted(std::string_view text, Pieces& out, Borrow borrow) {
  // A byte-order mark is no JSON white space, and a zero byte can stand nowhere in JSON text.
  if (text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  return Rewriter(text, out, borrow).run();
}

std::optional<std::string> rewrite_sorted(std::string text) {
  Pieces pieces;
  if (!rewrite_sorted(text, pieces)) return std::nullopt;
  std::string().swap(text);
  return pieces.joined();
}

void Pieces::append(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  used_ += text.size();
  add(used_ - text.size(), text.size());
}

void Pieces::append(const Pieces& other) {
  char* to = room(other.size_);
  for (const Span& span : other.spans_) {
    std::memcpy(to, other.bytes(span), span.size);
    to += span.size;
  }
  used_ += other.size_;
  add(used_ - other.size_, other.size_);
}

void Pieces::add(std::size_t offset, std::size_t size) {
  if (size == 0) return;
  size_ += size;
  if (!spans_.empty() && !spans_.back().borrowed && spans_.back().offset + spans_.back().size == offset) {
    spans_.back().size += size;
    return;
  }
  spans_.push_back({offset, size});
}

void Pieces::borrow(std::string_view text) {
  if (text.empty()) return;
  size_ += text.size();
  spans_.push_back({0, text.size(), text.data()});
}

std::string Pieces::joined() const {
  std::string text;
  text.reserve(size_);
  for (const Span& span : spans_) text.append(bytes(span), span.size);
  return text;
}

void Pieces::clear(std::size_t keep) {
  spans_.clear();
  size_ = 0;
  used_ = 0;
  if (capacity_ > keep) {
    bytes_.reset();
    capacity_ = 0;
  }
  if (spans_.capacity() > 4096) std::vector<Span>().swap(spans_);
}

void Pieces::grow(std::size_t more) {
  const std::size_t capacity = std::max(capacity_ * 2, used_ + more) + 64;
  std::unique_ptr<char[]> bytes(new char[capacity]);
  if (used_ > 0) std::memcpy(bytes.get(), bytes_.get(), used_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

}  // namespace support::json
