#pragma once
// Reading "\n"-ended UTF-8 lines from a stream through a fixed buffer, for the hub and the relay.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/result.hpp"

namespace lm_local::chrome {

// Checks UTF-8 as it arrives in pieces: no overlong forms, no surrogates, nothing above U+10FFFF.
class Utf8Check {
 public:
  void feed(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const auto* end = p + size;
    while (p != end && !bad_) {
      if (need_ == 0) {
        // Runs of ASCII are the common case.
        while (p != end && *p < 0x80) ++p;
        if (p == end) break;
        start(*p++);
      } else {
        unsigned char c = *p++;
        if (c < low_ || c > high_) bad_ = true;
        low_ = 0x80;
        high_ = 0xBF;
        --need_;
      }
    }
  }
  // Whether everything fed so far is complete, valid UTF-8.
  bool valid() const { return !bad_ && need_ == 0; }
  void reset() { *this = Utf8Check{}; }

 private:
  void start(unsigned char c) {
    low_ = 0x80;
    high_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c == 0xE0) {
      need_ = 2;
      low_ = 0xA0;
    } else if (c == 0xED) {
      need_ = 2;
      high_ = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      need_ = 2;
    } else if (c == 0xF0) {
      need_ = 3;
      low_ = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need_ = 3;
    } else if (c == 0xF4) {
      need_ = 3;
      high_ = 0x8F;
    } else {
      bad_ = true;
    }
  }

  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  bool bad_ = false;
};

struct Line {
  std::string text;        // without "\n" and a "\r" before it; empty when not kept
  std::size_t length = 0;  // the line's length in bytes, "\n" and that "\r" left out
  bool kept = true;        // false when the line was longer than the caller keeps
};

// One line put together from the pieces a stream gives. A line longer than `keep` is measured and
// checked but not held, so a line nobody will use costs no memory.
class LineBuilder {
 public:
  explicit LineBuilder(std::size_t keep) : keep_(keep) {}

  // Takes bytes from the front of [data, data + size) up to and including the first "\n"; answers
  // how many it took and whether the line has ended.
  std::pair<std::size_t, bool> take(const char* data, std::size_t size) {
    const void* newline = std::memchr(data, '\n', size);
    if (!newline) {
      add(data, size);
      return {size, false};
    }
    const auto before = static_cast<std::size_t>(static_cast<const char*>(newline) - data);
    add(data, before);
    return {before + 1, true};
  }
  // Whether no byte of a line has come yet.
  bool empty() const { return seen_ == 0; }
  // Whether the line is already longer than `keep`, however it ends.
  bool too_long() const { return !line_.kept; }
  // The line so far as one that is too long: measured, not kept.
  Line cut_short() const { return Line{{}, seen_, false}; }
  // The line, once it has ended: with its "\n", or without one at the end of the stream. An error
  // when it is not UTF-8.
  support::Result<Line, std::error_code> finish(bool newline) {
    if (!check_.valid()) return support::Err{std::make_error_code(std::errc::illegal_byte_sequence)};
    // Without its "\n" nothing is taken off, so the byte held beyond `keep` counts too.
    if (newline && last_cr_ && seen_ > 0) {
      --seen_;
      if (line_.kept) line_.text.pop_back();
    }
    // Every line, however it ended, is measured against `keep` once it is whole.
    line_.length = seen_;
    if (line_.kept && seen_ > keep_) {
      line_.kept = false;
      std::string().swap(line_.text);
    }
    return std::move(line_);
  }

 private:
  void add(const char* data, std::size_t size) {
    check_.feed(data, size);
    if (size) last_cr_ = data[size - 1] == '\r';
    seen_ += size;
    // One byte more than `keep` is held, since a "\r" at the end does not count.
    if (line_.kept && (seen_ <= keep_ || seen_ - keep_ == 1)) {
      line_.text.append(data, size);
    } else if (line_.kept) {
      line_.kept = false;
      std::string().swap(line_.text);
    }
  }

  const std::size_t keep_;
  Line line_;
  Utf8Check check_;
  std::size_t seen_ = 0;  // bytes of this line so far
  bool last_cr_ = false;  // whether the last byte seen was "\r"
};

// What the reader does with a line longer than the caller keeps.
enum class TooLong {
  Measure,  // reads it to its end and gives back its length
  Stop,     // gives it back as soon as it is too long; the rest of the stream is not read
};

// Lines of a stream read through a buffer of its own.
template <typename Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream, std::size_t chunk) : stream_(stream), buffer_(chunk) {}

  // The next line; none at the end of the stream; an error when reading fails or the line is not
  // UTF-8.
  boost::asio::awaitable<support::Result<std::optional<Line>, std::error_code>> next(
      std::size_t keep = std::numeric_limits<std::size_t>::max(), TooLong too_long = TooLong::Measure) {
    LineBuilder line(keep);
    while (true) {
      if (begin_ == end_) {
        // Once at the end, stay there: Asio would wait for a readiness the socket will not report
        // again.
        if (ended_) co_return std::optional<Line>{};
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::eof || (!ec && n == 0)) {
          ended_ = true;
          if (line.empty()) co_return std::optional<Line>{};
          // A last line without "\n" still counts.
          co_return finished(line.finish(false));
        }
        if (ec) co_return support::Err{std::error_code(ec)};
        begin_ = 0;
        end_ = n;
      }
      auto [taken, ended] = line.take(buffer_.data() + begin_, end_ - begin_);
      begin_ += taken;
      if (ended) co_return finished(line.finish(true));
      if (too_long == TooLong::Stop && line.too_long()) co_return std::optional<Line>{line.cut_short()};
    }
  }

 private:
  static support::Result<std::optional<Line>, std::error_code> finished(support::Result<Line, std::error_code> line) {
    if (!line) return support::Err{line.error()};
    return std::optional<Line>{*std::move(line)};
  }

  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace lm_local::chrome
