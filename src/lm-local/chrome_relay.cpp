// The relay a browser starts: browser frames on standard input become lines on the app's link
// socket, lines from the socket become frames on standard output.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "chrome_lines.hpp"
#include "lm_local/chrome.hpp"
#include "support/log.hpp"

namespace lm_local {
namespace chrome {
namespace {

using IoStatus = support::Status<std::error_code>;

// The app closing its end, or refusing the relay, shows as a broken pipe or a reset on the
// socket, depending on who was writing: it is the app's end, not a failure.
bool app_gone(const std::error_code& ec) {
  return ec == std::errc::broken_pipe || ec == std::errc::connection_reset;
}

// A socket path the system can take: no zero byte, room for the terminating zero in sun_path.
bool fits_socket(const std::string& path) {
  return path.find('\0') == std::string::npos && path.size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace

std::string origin_line(std::string_view origin) {
  support::json::Ordered line = support::json::Ordered::object();
  line["origin"] = std::string(origin);
  line["type"] = "origin";
  // An origin that is not UTF-8 cannot be accepted anyway; the hub refuses the replaced text.
  return line.dump(-1, ' ', false, support::json::Ordered::error_handler_t::replace) + "\n";
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Waits until `fd` is ready for `events`: for a descriptor someone else made non-blocking.
void wait_ready(int fd, short events) {
  pollfd ready{fd, events, 0};
  ::poll(&ready, 1, -1);
}

// One read; a signal or a descriptor made non-blocking by someone else is waited out. With
// `stop`, an event descriptor, the wait ends with ECANCELED once it is signalled.
ssize_t read_some(int fd, char* data, std::size_t size, int stop = -1) {
  while (true) {
    if (stop >= 0) {
      std::array<pollfd, 2> ready{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
      if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return -1;
      if (ready[1].revents != 0) {
        errno = ECANCELED;
        return -1;
      }
      if (ready[0].revents == 0) continue;
    }
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLIN);
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

enum class Kind { Socket, Other };

// Writes every byte of `pieces` to `fd`, many pieces to a call. A socket is sent to without the
// signal a closed peer would raise.
IoStatus write_all(int fd, Kind kind, std::vector<iovec>& pieces) {
  msghdr message{};
  std::size_t next = 0;
  while (next < pieces.size()) {
    const std::size_t count = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = count;
    const ssize_t n = kind == Kind::Socket ? ::sendmsg(fd, &message, MSG_NOSIGNAL)
                                           : ::writev(fd, pieces.data() + next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
      } else if (errno != EINTR) {
        return support::Err{last_error()};
      }
      continue;
    }
    auto written = static_cast<std::size_t>(n);
    while (next < pieces.size() && written >= pieces[next].iov_len) written -= pieces[next++].iov_len;
    if (written > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + written;
      pieces[next].iov_len -= written;
    }
  }
  return support::Ok{};
}

// What a relay waiting for the browser keeps of its buffers; larger ones are given back.
constexpr std::size_t idle_buffer = 256 * 1024;

// Tells a thread that waits on `changed` for work or `closing` to close, and waits for it to end.
void end_thread(std::mutex& mutex, std::condition_variable& changed, bool& closing, std::thread& thread) {
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  changed.notify_all();
  thread.join();
}

// Batches of lines for the app, sent on a thread of their own, so that the next frames are read
// and re-written while the last ones go out. One batch is sent at a time while the next fills.
class Sender {
 public:
  // `stop` is signalled when sending fails, so that a read waiting for the browser ends.
  Sender(int socket, int stop) : socket_(socket), stop_(stop), thread_([this] { run(); }) {
    // Room for a large message in the kernel, so that it is handed over while the app reads the
    // one before (the system caps what it grants).
    const int room = 4 << 20;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  // Sends what was handed over, then ends.
  ~Sender() { end_thread(mutex_, changed_, closing_, thread_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Hands `batch` over once the one before has gone, and gives back an empty one in its place.
  // False once sending has failed.
  bool hand(support::json::Pieces& batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_ || failure_; });
    if (failure_) return false;
    std::swap(slot_, batch);
    busy_ = true;
    pause_ = false;
    changed_.notify_all();
    return true;
  }
  // No more is coming soon: a large buffer goes back to the system once what it holds has gone.
  void pause() {
    std::lock_guard lock(mutex_);
    pause_ = true;
    if (!busy_) slot_.clear(idle_buffer);
  }
  // Waits until everything handed over has gone, then takes the buffer it went from into `batch`
  // (empty), whose own buffer goes: for a large message, one buffer goes round instead of two.
  // False once sending has failed.
  bool reclaim(support::json::Pieces& batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_ || failure_; });
    if (failure_) return false;
    batch.clear(0);
    std::swap(slot_, batch);
    return true;
  }
  // Why sending stopped, if it has.
  std::optional<std::error_code> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    std::vector<iovec> pieces;
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return busy_ || closing_; });
      if (!busy_) return;
      lock.unlock();
      pieces.clear();
      for (const auto& span : slot_.spans())
        pieces.push_back({const_cast<char*>(slot_.bytes(span)), span.size});
      auto sent = write_all(socket_, Kind::Socket, pieces);
      lock.lock();
      slot_.clear(pause_ ? idle_buffer : std::numeric_limits<std::size_t>::max());
      busy_ = false;
      if (!sent) failure_ = sent.error();
      changed_.notify_all();
      if (failure_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        return;
      }
    }
  }

  const int socket_;
  const int stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  support::json::Pieces slot_;  // being sent while busy_
  bool busy_ = false;
  bool pause_ = false;
  bool closing_ = false;
  std::optional<std::error_code> failure_;
  std::thread thread_;  // last: starts once the rest is ready
};

// A message as the app gets it: re-written as it is read (a key given twice keeps its last value),
// then its line's end. Anything but one JSON value is dropped. With Borrow::Yes the lines point into
// the message for its long runs, which then stays as it is until they have been sent.
void relay_into(support::json::Pieces& lines, std::string_view message,
                support::json::Borrow borrow = support::json::Borrow::No) {
  if (support::json::rewrite_sorted(message, lines, borrow)) lines.append("\n");
}

// Re-writes a share of the small messages of one read on a thread of its own, while the frame's
// thread re-writes the rest.
class Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  ~Helper() { end_thread(mutex_, changed_, closing_, thread_); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Starts re-writing `messages` into `lines`; both stay as they are until `wait` returns.
  void start(std::span<const std::string_view> messages, support::json::Pieces& lines) {
    std::lock_guard lock(mutex_);
    messages_ = messages;
    lines_ = &lines;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return lines_ != nullptr || closing_; });
      if (!lines_) return;
      lock.unlock();
      for (std::string_view message : messages_) relay_into(*lines_, message);
      lock.lock();
      lines_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::string_view> messages_;
  support::json::Pieces* lines_ = nullptr;  // while a share is being re-written
  bool closing_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// The browser's input, read on a thread of its own while the frames before are re-written, about
// `ahead` bytes ahead of them at most.
class Reader {
 public:
  // Reads wait for `stop` as well (see read_some).
  Reader(int fd, int stop, std::size_t ahead) : fd_(fd), stop_(stop), ahead_(ahead), thread_([this] { run(); }) {}
  // Changes how far ahead it reads.
  void set_ahead(std::size_t ahead) {
    std::lock_guard lock(mutex_);
    ahead_ = ahead;
    changed_.notify_all();
  }
  // Ends the thread wherever it waits: for the input (through `stop`, which the caller signals)
  // or for room to read into.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // The thread ends at the end of the input, after an error, or once stopped.
  ~Reader() { thread_.join(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Copies up to `size` bytes of what has been read, waiting for some: the count, 0 at the end of
  // the input, -1 with errno after an error (ECANCELED once stopped).
  ssize_t take(char* out, std::size_t size) {
    std::unique_lock lock(mutex_);
    if (blocks_.empty() && !ended_) {
      taker_waits_ = true;
      changed_.wait(lock, [&] { return !blocks_.empty() || ended_; });
      taker_waits_ = false;
    }
    const std::size_t done = copy_blocks(out, size);
    // Waking costs a call into the kernel: only when the reading thread waits for room.
    if (reader_waits_ && held_ < ahead_) changed_.notify_all();
    if (done > 0) return static_cast<ssize_t>(done);
    if (error_ != 0) errno = error_;
    return error_ != 0 ? -1 : 0;
  }
  // Fills `out` with the next `size` bytes: what has been read ahead is copied, the rest the
  // reading thread reads straight into `out`, waking this one once it is full. For a large
  // message: most of its bytes are copied once, by the system, and its reading is not interrupted
  // until it is whole. Fails when the input ends or fails first.
  IoStatus take_whole(char* out, std::size_t size) {
    std::unique_lock lock(mutex_);
    std::size_t done = 0;
    while (true) {
      // What was read before comes first, even once the input has ended after it.
      done += copy_blocks(out + done, size - done);
      if (done == size || ended_) break;
      // Reading straight in takes no room of the read-ahead: a reader waiting for room goes on.
      direct_ = Direct{out, size, done};
      if (reader_waits_) changed_.notify_all();
      taker_waits_ = true;
      // Blocks come only from a read begun before this one waited; they come first.
      changed_.wait(lock, [&] { return direct_->done == size || ended_ || !blocks_.empty(); });
      taker_waits_ = false;
      done = direct_->done;
      direct_.reset();
    }
    if (reader_waits_ && held_ < ahead_) changed_.notify_all();
    if (done == size) return support::Ok{};
    if (error_ == 0) return support::Err{std::make_error_code(std::errc::no_message_available)};
    return support::Err{std::error_code{error_, std::generic_category()}};
  }
  // Lets go of the blocks kept for reading into.
  void trim() {
    std::lock_guard lock(mutex_);
    spare_.clear();
  }
  // Whether `take` would find something at once.
  bool ready() {
    std::lock_guard lock(mutex_);
    return !blocks_.empty() || ended_;
  }
  // Whether `take` would find something within `longest`.
  bool ready_within(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    taker_waits_ = true;
    const bool ready = changed_.wait_for(lock, longest, [&] { return !blocks_.empty() || ended_; });
    taker_waits_ = false;
    return ready;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t begin = 0;
  };
  // Where a large message is being read straight into, and how much of it has come.
  struct Direct {
    char* out;
    std::size_t size;
    std::size_t done;
  };
  // Copies up to `size` bytes of the blocks read; those emptied are kept for reading into.
  std::size_t copy_blocks(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !blocks_.empty()) {
      Block& block = blocks_.front();
      const std::size_t n = std::min(size - done, block.size - block.begin);
      std::memcpy(out + done, block.bytes.get() + block.begin, n);
      block.begin += n;
      done += n;
      if (block.begin == block.size) {
        held_ -= charge(block.size);
        block.begin = block.size = 0;
        spare_.push_back(std::move(block.bytes));
        blocks_.pop_front();
      }
    }
    return done;
  }
  // Whether the next read goes straight into the message being taken: only once what was read
  // before it has been taken, so that the bytes keep their order.
  bool straight() const { return direct_ && blocks_.empty() && direct_->done < direct_->size; }
  // Blocks are large enough to be mapped for themselves, so one let go is given back at once.
  static constexpr std::size_t block_size = 256 * 1024;
  // What a block counts against `ahead`: what it holds, but at least what a few bytes cost in
  // pages, so that many small reads cannot hold many blocks.
  static std::size_t charge(std::size_t size) { return std::max<std::size_t>(size, 16 * 1024); }

  void run() {
    while (true) {
      std::unique_ptr<char[]> bytes;
      char* into = nullptr;
      std::size_t room = block_size;
      {
        std::unique_lock lock(mutex_);
        if (held_ >= ahead_ && !straight() && !stopping_) {
          reader_waits_ = true;
          changed_.wait(lock, [&] { return held_ < ahead_ || straight() || stopping_; });
          reader_waits_ = false;
        }
        if (stopping_) {
          ended_ = true;
          error_ = ECANCELED;
          if (taker_waits_) changed_.notify_all();
          return;
        }
        if (straight()) {
          into = direct_->out + direct_->done;
          room = direct_->size - direct_->done;
        } else if (!spare_.empty()) {
          bytes = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!into && !bytes) bytes.reset(new char[block_size]);
      const ssize_t n = read_some(fd_, into ? into : bytes.get(), room, stop_);
      const int error = n < 0 ? errno : 0;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        error_ = error;
      } else if (into) {
        direct_->done += static_cast<std::size_t>(n);
      } else {
        held_ += charge(static_cast<std::size_t>(n));
        blocks_.push_back({std::move(bytes), static_cast<std::size_t>(n), 0});
      }
      // A message read straight in wakes its taker only when it is whole.
      const bool whole = !into || n <= 0 || direct_->done == direct_->size;
      if (taker_waits_ && whole) changed_.notify_all();
      if (n <= 0) return;
    }
  }

  const int fd_;
  const int stop_;
  std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> blocks_;  // read, not yet taken
  std::optional<Direct> direct_;  // while a large message is taken
  std::vector<std::unique_ptr<char[]>> spare_;
  std::size_t held_ = 0;  // bytes in blocks_
  bool ended_ = false;
  int error_ = 0;
  bool stopping_ = false;
  bool taker_waits_ = false;   // for blocks to take
  bool reader_waits_ = false;  // for room to read into
  std::thread thread_;  // last: starts once the rest is ready
};

// Frames of the browser's input: small ones come many to a fill and are re-written where they
// lie in the buffer.
class FrameInput {
 public:
  explicit FrameInput(Reader& reader) : reader_(reader) {}

  // Frames up to this size with their header are read into the buffer, larger ones elsewhere.
  static constexpr std::size_t room = 256 * 1024;

  std::size_t buffered() const { return end_ - begin_; }
  // The length the buffered header announces; `buffered()` must be at least 4.
  std::uint32_t length() const {
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.get() + begin_, sizeof length);  // the machine's own byte order
    return length;
  }
  // Whether a frame of `length` bytes after its header fits the buffer.
  static bool fits(std::size_t length) { return 4 + length <= room; }
  // The buffered frame after the header, taken off the buffer.
  std::string_view take(std::size_t length) {
    std::string_view message(buffer_.get() + begin_ + 4, length);
    begin_ += 4 + length;
    return message;
  }
  void drop_header() { begin_ += 4; }
  // Reads more after what is buffered: the count, 0 at the end of the input, -1 after an error.
  ssize_t fill() {
    if (!buffer_) buffer_.reset(new char[room]);  // left untouched until read into
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = reader_.take(buffer_.get() + end_, room - end_);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
  }
  // Whether more can be had without waiting.
  bool ready() { return buffered() > 0 || reader_.ready(); }
  // Fills `out` whole: what is buffered first, the rest straight from the input.
  IoStatus read(char* out, std::size_t size) {
    const std::size_t first = std::min(size, buffered());
    if (first > 0) std::memcpy(out, buffer_.get() + begin_, first);
    begin_ += first;
    if (first == size) return support::Ok{};
    return reader_.take_whole(out + first, size - first);
  }
  // Reads `size` bytes and forgets them; false when the input ends first.
  support::Result<bool, std::error_code> skip(std::size_t size) {
    std::size_t done = std::min(size, buffered());
    begin_ += done;
    while (done < size) {
      const ssize_t n = fill();
      if (n == 0) return false;
      if (n < 0) return support::Err{last_error()};
      const std::size_t used = std::min(size - done, buffered());
      begin_ += used;
      done += used;
    }
    return true;
  }

 private:
  Reader& reader_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

IoStatus browser_to_app(int input, int socket) {
  // A batch goes out once it is this large, or before a read that may wait.
  constexpr std::size_t batch_limit = 256 * 1024;
  // How long the browser is silent before the relay counts it as gone quiet.
  constexpr std::chrono::milliseconds quiet{50};
  // Sending fails when the app has gone: the read waiting for the browser must end then too.
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return support::Err{last_error()};
  // At most this much is read ahead of the frame being re-written; once large frames come, a
  // quarter of the largest, so that one frame, its re-writing, what is read ahead and the buffers
  // around them stay within three times its size.
  constexpr std::size_t most_ahead = 4 << 20;
  std::size_t largest = 0;
  std::optional<Reader> reader;
  reader.emplace(input, stop, most_ahead);
  FrameInput in(*reader);
  support::json::Pieces batch;
  // The last large message's buffer, kept for the next while they keep coming. Its line may borrow
  // the message's long runs from it (`lent`): then it stays as it is until that line has gone.
  std::unique_ptr<char[]> large;
  std::size_t large_size = 0;
  bool lent = false;
  std::optional<IoStatus> ended;
  {
    Sender sender(socket, stop);
    const auto send = [&] { return batch.empty() || sender.hand(batch); };
    Helper helper;
    support::json::Pieces share;  // the helper's lines
    // Before a read that may wait: what is batched goes out, and when the browser has gone quiet,
    // what a burst grew goes back to the system. A pause between two reads of one burst is no
    // quiet: giving back and growing again at every one would cost more than the relaying.
    const auto send_before_waiting = [&] {
      if (in.ready()) return send();
      if (!send()) return false;
      if (reader->ready_within(quiet)) return true;
      if (lent && !sender.reclaim(batch)) return false;
      lent = false;
      large.reset();
      large_size = 0;
      sender.pause();
      batch.clear(idle_buffer);
      share.clear(idle_buffer);
      reader->trim();
      // Freed pieces in the middle of the heap go back too.
      ::malloc_trim(0);
      return true;
    };
    // The whole small frames of one read: when there is enough of them, the helper re-writes the
    // later half while this thread does the earlier one.
    std::vector<std::string_view> messages;
    const auto relay_buffered = [&] {
      messages.clear();
      std::size_t bytes = 0;
      while (in.buffered() >= 4 && in.length() <= from_browser_limit && in.buffered() >= 4 + std::size_t{in.length()}) {
        messages.push_back(in.take(in.length()));
        bytes += messages.back().size();
      }
      std::size_t half = messages.size();
      if (bytes >= 32 * 1024 && messages.size() >= 2) {
        std::size_t counted = 0;
        for (half = 0; counted < bytes / 2; ++half) counted += messages[half].size();
        helper.start(std::span(messages).subspan(half), share);
      }
      for (std::size_t i = 0; i < half; ++i) relay_into(batch, messages[i]);
      if (half < messages.size()) {
        helper.wait();
        batch.append(share);
        share.clear(idle_buffer);
      }
    };
    while (!ended) {
      if (in.buffered() < 4) {
        if (!send_before_waiting()) break;
        const ssize_t n = in.fill();
        // The end of the input between frames, or within a header, is the browser being done.
        if (n == 0) ended = support::Ok{};
        if (n < 0) ended = support::Err{last_error()};
        continue;
      }
      const std::uint32_t length = in.length();
      if (length > from_browser_limit) {
        in.drop_header();
        // Read away through the buffer rather than held.
        auto whole = in.skip(length);
        if (!whole) {
          ended = support::Err{whole.error()};
          continue;
        }
        support::log::warn(target, "a message from Chrome too large to relay was dropped", {{"bytes", length}});
        // Reading past the end again could wait for ever; the browser is done.
        if (!*whole) ended = support::Ok{};
        continue;
      }
      if (in.buffered() >= 4 + std::size_t{length}) {
        relay_buffered();
        if (batch.size() >= batch_limit && !send()) break;
        continue;
      }
      if (!send_before_waiting()) break;
      if (FrameInput::fits(length)) {
        const ssize_t n = in.fill();
        if (n == 0) ended = support::Err{std::make_error_code(std::errc::no_message_available)};
        if (n < 0) ended = support::Err{last_error()};
        continue;
      }
      // A large message: once what went before has gone, its text and what its re-writing adds,
      // beside the runs it borrows, are all that is held, with what is read ahead. A line that
      // borrows from the buffer goes before the buffer is read into; any other goes meanwhile.
      in.drop_header();
      const bool gone_first = lent;
      if (gone_first && !sender.reclaim(batch)) break;
      lent = false;
      if (length > largest) {
        largest = length;
        reader->set_ahead(std::clamp<std::size_t>(largest / 4, FrameInput::room, most_ahead));
      }
      if (large_size < length) {
        large.reset();
        large.reset(new char[length]);
        large_size = length;
      }
      if (auto read = in.read(large.get(), length); !read) {
        ended = support::Err{read.error()};
        continue;
      }
      if (!gone_first && !sender.reclaim(batch)) break;
      relay_into(batch, std::string_view(large.get(), length), support::json::Borrow::Yes);
      lent = std::any_of(batch.spans().begin(), batch.spans().end(), [](const auto& span) { return span.borrowed; });
      if (!send()) break;
    }
    if (ended && *ended) send();
    // Whatever went wrong in sending decides how this direction ended, once all has been sent.
    sender.reclaim(batch);
    if (auto failed = sender.failure()) ended = app_gone(*failed) ? IoStatus{support::Ok{}} : IoStatus{support::Err{*failed}};
  }
  // A read still waiting for the browser ends here, and so does a wait for room to read ahead
  // into, which nothing would make once this direction has stopped taking.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop, &one, sizeof one);
  reader->stop();
  reader.reset();
  ::close(stop);
  return ended ? *ended : support::Ok{};
}

IoStatus app_to_browser(int socket, int output) {
  std::unique_ptr<char[]> buffer(new char[read_chunk]);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<iovec> frame(2);
  while (true) {
    LineBuilder line(to_browser_limit);
    bool whole = false;
    while (!whole) {
      if (begin == end) {
        const ssize_t n = read_some(socket, buffer.get(), read_chunk);
        if (n < 0 && app_gone(last_error())) return support::Ok{};
        if (n < 0) return support::Err{last_error()};
        if (n == 0) {
          if (line.empty()) return support::Ok{};
          break;  // a last line without "\n" still counts
        }
        begin = 0;
        end = static_cast<std::size_t>(n);
      }
      auto [taken, ended] = line.take(buffer.get() + begin, end - begin);
      begin += taken;
      whole = ended;
    }
    auto next = line.finish(whole);
    if (!next) return support::Err{next.error()};
    if (!next->kept) {
      support::log::warn(target, "a message too large for Chrome was dropped", {{"bytes", next->length}});
      continue;
    }
    auto length = static_cast<std::uint32_t>(next->text.size());
    std::array<unsigned char, 4> header{};
    std::memcpy(header.data(), &length, sizeof length);
    frame[0] = {header.data(), header.size()};
    frame[1] = {next->text.data(), next->text.size()};
    if (auto written = write_all(output, Kind::Other, frame); !written) return written;
  }
}

int connect_app(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (!fits_socket(name)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace chrome

namespace {

// The process's standard descriptors as the browser left them. One it closed is held by /dev/null
// until the process ends, so the app's socket cannot take its number and be mistaken for it.
class Stdio {
 public:
  Stdio() {
    for (int fd = 0; fd < 3; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      // Opened in order, each takes the lowest free number: the closed one.
      int held = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (held == fd) closed_[fd] = true;
      else if (held >= 0) ::close(held);
    }
  }
  Stdio(const Stdio&) = delete;
  Stdio& operator=(const Stdio&) = delete;
  bool closed(int fd) const { return closed_[fd]; }

 private:
  bool closed_[3] = {false, false, false};
};

}  // namespace

int run_relay(const std::string& origin, const std::filesystem::path& path) {
  using chrome::IoStatus;
  // A browser that has closed our output makes a frame's write fail, which ends the relay with
  // its status; the signal would end the process without one.
  ::signal(SIGPIPE, SIG_IGN);
  // Held until the process ends: a direction still blocked in a read may use its descriptor.
  static const Stdio stdio;
  // Without a running app there is nothing to relay: the browser sees the host end quietly, and
  // nothing of its input is read.
  const int app = chrome::connect_app(path);
  if (app < 0) return 0;
  // Frames of megabytes come and go: give each back to the system when it goes, instead of letting
  // the allocator keep ever larger blocks.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::string first = chrome::origin_line(origin);
  std::vector<iovec> announce{{first.data(), first.size()}};
  IoStatus status = chrome::write_all(app, chrome::Kind::Socket, announce);
  if (!status && chrome::app_gone(status.error())) return 0;
  if (status) {
    // Each direction blocks on its own thread; whichever ends first ends the relay, and the
    // process with it, wherever the other one stands.
    struct Ended {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<IoStatus> status;
    };
    auto ended = std::make_shared<Ended>();
    const auto finish = [ended](IoStatus result) {
      std::lock_guard lock(ended->mutex);
      if (!ended->status) ended->status = std::move(result);
      ended->done.notify_all();
    };
    // A closed standard output stays unwritten: the first frame's write fails.
    const int output = stdio.closed(STDOUT_FILENO) ? -1 : STDOUT_FILENO;
    std::thread([finish, app, output] { finish(chrome::app_to_browser(app, output)); }).detach();
    std::thread([finish, app] { finish(chrome::browser_to_app(STDIN_FILENO, app)); }).detach();
    std::unique_lock lock(ended->mutex);
    ended->done.wait(lock, [&] { return ended->status.has_value(); });
    status = *ended->status;
  }
  if (status) return 0;
  support::log::warn(chrome::target, "the relay to Chrome ended", {{"err", status.error().message()}});
  return 1;
}

}  // namespace lm_local
