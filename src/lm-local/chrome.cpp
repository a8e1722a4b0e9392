// The link hub: the app's end of the link socket.
#include "lm_local/chrome.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "chrome_lines.hpp"
#include "support/log.hpp"
#include "support/sockets.hpp"

namespace lm_local {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A one-slot doorbell: ringing it twice before anyone answers is one ring.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Built once as a function-local static and handed to `deliver`, which takes its event by value,
// so each delivery gets its own copy of the same {"type":"unlinked"} object.
const support::json::Value& unlinked_event() {
  static const support::json::Value event = {{"type", "unlinked"}};
  return event;
}

// The origin a first line announces: {"type":"origin","origin":"..."}.
std::optional<std::string> announced_origin(const std::string& line) {
  // Any line that is not a JSON object whose "type" is the string "origin" and whose "origin" is a
  // string yields nothing, and `serve_linked` then drops the connection without a word.
  auto value = support::json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "origin")
    return std::nullopt;
  auto origin = value->find("origin");
  if (origin == value->end() || !origin->is_string()) return std::nullopt;
  return origin->get<std::string>();
}

// The first `limit` characters of a UTF-8 text.
std::string cut(const std::string& text, std::size_t limit) {
  // Counts characters by their lead bytes and stops at the lead byte of character number `limit`,
  // counting from zero. Example with "héllo" and limit 2: 'h' and 0xC3 are counted, 0xA9 is
  // skipped as a continuation byte, and at 'l' (i = 3) the count equals 2, giving the first three
  // bytes, "hé". A text with no more than `limit` characters comes back whole.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character begins with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) return text.substr(0, i);
  }
  return text;
}

// True only for an object whose "type" is a string equal to one of `types`; a non-object or a
// missing or non-string "type" is false.
bool has_type(const support::json::Value& value, std::initializer_list<std::string_view> types) {
  if (!value.is_object()) return false;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  return std::find(types.begin(), types.end(), text) != types.end();
}

}  // namespace

// Everyone waiting in `receive`, each with its own bell.
class Chrome::Waiters {
 public:
  // Each bell holds one ring, so `wake_all` ringing an unanswered bell again leaves it unchanged.
  // The list and the caller of `receive` share ownership of the bell.
  std::shared_ptr<Bell> join(const asio::any_io_executor& executor) {
    auto bell = std::make_shared<Bell>(executor, 1);
    std::lock_guard lock(mutex_);
    bells_.push_back(bell);
    return bell;
  }
  void leave(const std::shared_ptr<Bell>& bell) {
    std::lock_guard lock(mutex_);
    bells_.remove(bell);
  }
  // `try_send` never waits, so ringing every bell while holding the mutex cannot block on a slow
  // receiver.
  void wake_all() {
    std::lock_guard lock(mutex_);
    for (auto& bell : bells_) bell->try_send(boost::system::error_code{});
  }
  // The number of `receive` calls under way at this moment; it may change as soon as the lock is
  // released.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return bells_.size();
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Bell>> bells_;
};

// A link's outgoing line queue: the hub holds the sending end, the link's writer the other.
class Chrome::Outgoing {
 public:
  // The bell only says "look again": `pop` rechecks the queue under the mutex after every ring, so
  // one ring for several pushes still drains them all.
  explicit Outgoing(const asio::any_io_executor& executor) : bell_(executor, 1) {}

  // False once the writer has ended.
  bool push(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (reader_gone_) return false;
      items_.push_back(std::move(text));
    }
    bell_.try_send(boost::system::error_code{});
    return true;
  }
  // The sending end is gone: the writer ends once the queue is empty.
  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    bell_.try_send(boost::system::error_code{});
  }
  // The writer is gone: what is still queued is dropped and nothing more is taken.
  void close_reading() {
    {
      std::lock_guard lock(mutex_);
      reader_gone_ = true;
      items_.clear();
    }
    bell_.try_send(boost::system::error_code{});
  }
  // The next text, or none when the queue is closed.
  asio::awaitable<std::optional<std::string>> pop() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        // Order matters: a closed reader drops everything at once, while a closed sender still
        // lets queued lines out, because `items_` is emptied before `sender_gone_` is looked at.
        if (reader_gone_) co_return std::nullopt;
        if (!items_.empty()) {
          std::string text = std::move(items_.front());
          items_.pop_front();
          co_return text;
        }
        if (sender_gone_) co_return std::nullopt;
      }
      auto [ec] = co_await bell_.async_receive(use_tuple);
      if (ec) co_return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool sender_gone_ = false;
  bool reader_gone_ = false;
  Bell bell_;
};

Chrome::Chrome(Limits limits) : limits_(limits), notify_(std::make_unique<Waiters>()) {}
Chrome::~Chrome() = default;

void Chrome::allow(const std::vector<std::string>& extension_ids) {
  std::vector<std::string> origins;
  origins.reserve(extension_ids.size());
  for (const auto& id : extension_ids) origins.push_back("chrome-extension://" + id + "/");
  std::unique_lock lock(allowed_mutex_);
  allowed_ = std::move(origins);
}

bool Chrome::accepts(std::string_view origin) const {
  std::shared_lock lock(allowed_mutex_);
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

// True only while the link with this number is still the hub's link; once `serve_linked` installs
// a newer link, the older reader sees false.
bool Chrome::current(std::uint64_t number) const {
  std::lock_guard lock(link_mutex_);
  return link_ && link_->number == number;
}

bool Chrome::linked() const {
  std::lock_guard lock(link_mutex_);
  return link_.has_value();
}

std::size_t Chrome::receivers() const { return notify_->size(); }

asio::awaitable<support::Status<std::error_code>> Chrome::listen(std::shared_ptr<Chrome> hub,
                                                                 std::filesystem::path path) {
  namespace fs = std::filesystem;
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  // The steps run in order: parent directories, removal of the old file, a check of the name, then
  // open, bind and listen, chmod 0600, and stat. The failure of any step other than the removal
  // returns its error.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) co_return support::Err{ec};
  }
  // A socket left by an earlier run, or another running copy, is replaced.
  fs::remove(path, ec);

  const std::string& name = path.native();
  // A path with a zero byte cannot be passed to bind, and the name must leave room for the
  // terminating zero in `sun_path`.
  if (name.find('\0') != std::string::npos) co_return support::Err{std::make_error_code(std::errc::invalid_argument)};
  if (name.size() >= sizeof(sockaddr_un::sun_path))
    co_return support::Err{std::make_error_code(std::errc::filename_too_long)};

  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code bec;
  bec = support::sockets::open(acceptor, asio::local::stream_protocol());
  if (!bec) acceptor.bind(asio::local::stream_protocol::endpoint(name), bec);
  if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) co_return support::Err{std::error_code(bec)};

  if (::chmod(name.c_str(), 0600) != 0) {
    std::error_code failed(errno, std::generic_category());
    acceptor.close(bec);
    co_return support::Err{failed};
  }
  // The owner of the socket file, read just after binding, is the only user id `accept_loop` will
  // serve.
  struct stat file {};
  if (::stat(name.c_str(), &file) != 0) {
    std::error_code failed(errno, std::generic_category());
    acceptor.close(bec);
    co_return support::Err{failed};
  }
  // Runs detached for as long as the program does, holding `hub` alive through its shared pointer.
  asio::co_spawn(executor, accept_loop(std::move(hub), std::move(acceptor), file.st_uid), asio::detached);
  co_return support::Ok{};
}

asio::awaitable<void> Chrome::accept_loop(std::shared_ptr<Chrome> hub, asio::local::stream_protocol::acceptor acceptor,
                                          unsigned owner) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, connection] = co_await support::sockets::accept(acceptor, executor);
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // SO_PEERCRED gives the user id of the connecting process; a connection from any other user id
    // is closed before a single byte is read.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != owner) {
      boost::system::error_code ignored;
      connection.close(ignored);
      continue;
    }
    asio::co_spawn(executor, serve(hub, std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> Chrome::serve(std::shared_ptr<Chrome> hub, chrome::Socket connection) {
  // The connection's reader and its link's writer share one strand.
  auto strand = asio::make_strand(connection.get_executor());
  // Waits until the connection is fully served, while all socket work runs on the strand.
  co_await asio::co_spawn(strand, serve_linked(std::move(hub), std::move(connection)), asio::use_awaitable);
}

asio::awaitable<void> Chrome::serve_linked(std::shared_ptr<Chrome> hub, chrome::Socket socket) {
  auto executor = co_await asio::this_coro::executor;
  // Shared because the writer coroutine spawned below holds the same socket.
  auto connection = std::make_shared<chrome::Socket>(std::move(socket));
  chrome::LineReader<chrome::Socket> lines(*connection, chrome::read_chunk);
  boost::system::error_code ignored;

  // Closing both halves ends the wait for the origin line whether or not the read has begun.
  const auto ticket = hub->announcing([executor, weak = std::weak_ptr<chrome::Socket>(connection)] {
    // The callback holds only a weak pointer, so it keeps no socket alive, and it posts onto the
    // strand so the shutdown runs there and not on the thread that evicts.
    asio::post(executor, [weak] {
      boost::system::error_code unheard;
      if (auto c = weak.lock()) c->shutdown(asio::socket_base::shutdown_both, unheard);
    });
  });
  asio::steady_timer deadline(executor, hub->limits_.first_line);
  // Whichever finishes first wins and the other is cancelled; index 0 holds the read result.
  auto first = co_await (lines.next(chrome::origin_line_limit, chrome::TooLong::Stop) || deadline.async_wait(use_tuple));
  // The ticket is removed whether the line, the deadline or an eviction ended the wait.
  hub->announced(ticket);
  if (first.index() != 0) co_return;  // silent past the deadline
  auto& line = std::get<0>(first);
  // A read error, the end of the stream, or a first line cut short under `TooLong::Stop` all end
  // the connection silently.
  if (!line || !*line || !(*line)->kept) co_return;
  auto origin = announced_origin((*line)->text);
  if (!origin) co_return;
  if (!hub->accepts(*origin)) {
    support::log::warn(chrome::target, "an extension the app does not know tried to link",
                       {{"origin", cut(*origin, chrome::logged_origin_limit)}});
    co_return;
  }

  const std::uint64_t number = hub->next_link_.fetch_add(1);
  auto queue = std::make_shared<Outgoing>(executor);
  std::optional<Link> previous;
  {
    std::lock_guard lock(hub->link_mutex_);
    // The swap happens under the lock, so two links never hold the slot at once. The previous
    // writer drains what is queued and then stops, and the harness sees "unlinked" before any
    // event from the new link.
    previous = std::exchange(hub->link_, Link{number, queue});
  }
  if (previous) {
    previous->queue->close_sending();
    hub->deliver(unlinked_event());
  }
  asio::co_spawn(executor, write_link(connection, queue), asio::detached);

  while (true) {
    // A line the queue could never hold is measured, not kept, and then skipped as no JSON.
    auto next = co_await lines.next(chrome::event_bytes_limit);
    if (!next || !*next) break;
    // Events go to the harness as the extension sent them: a key given twice keeps its last value.
    auto value = support::json::parse((*next)->text, support::json::Duplicates::LastWins);
    if (!value) continue;
    // A replaced link stops acting at its next line.
    if (!hub->current(number)) break;
    // Only these four types reach the harness, and their size is the length of the received line,
    // not of a re-serialized copy.
    if (has_type(*value, {"hello", "shared", "unshared", "answer"})) hub->deliver(std::move(*value), (*next)->length);
  }

  // The writer stops where it stands; what it had not written yet is dropped.
  queue->close_reading();
  connection->cancel(ignored);
  bool ended_current = false;
  {
    std::lock_guard lock(hub->link_mutex_);
    // Only the current link clears the slot, so a replaced link never unlinks its successor; its
    // "unlinked" event was already sent when it was replaced.
    if (hub->link_ && hub->link_->number == number) {
      hub->link_.reset();
      ended_current = true;
    }
  }
  if (ended_current) hub->deliver(unlinked_event());
  connection->close(ignored);
}

std::uint64_t Chrome::announcing(std::function<void()> cut) {
  std::function<void()> going;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(announcing_mutex_);
    // With `limits_.announcing` at 0 the limit is still 1. At the limit, the entry at `begin()` is
    // removed and cut so the count stays the same: with a limit of 2 and two waiting, a third
    // evicts one of them. The cut runs after the lock is released.
    if (!announcing_.empty() && announcing_.size() >= std::max<std::size_t>(1, limits_.announcing)) {
      going = std::move(announcing_.begin()->second);
      announcing_.erase(announcing_.begin());
    }
    ticket = next_announcing_++;
    announcing_.emplace(ticket, std::move(cut));
  }
  if (going) going();
  return ticket;
}

// Erasing a ticket that eviction already removed does nothing.
void Chrome::announced(std::uint64_t ticket) {
  std::lock_guard lock(announcing_mutex_);
  announcing_.erase(ticket);
}

asio::awaitable<void> Chrome::write_link(std::shared_ptr<chrome::Socket> connection, std::shared_ptr<Outgoing> queue) {
  while (auto text = co_await queue->pop()) {
    text->push_back('\n');
    // async_write writes the whole line or fails; on failure the loop stops.
    auto [ec, n] = co_await asio::async_write(*connection, asio::buffer(*text), use_tuple);
    (void)n;
    if (ec) break;
  }
  // From here `push` returns false, so `send` reports NoLink. Shutting down the send half tells
  // the extension that no more lines will come.
  queue->close_reading();
  boost::system::error_code ignored;
  connection->shutdown(asio::socket_base::shutdown_send, ignored);
}

void Chrome::deliver(support::json::Value event) {
  // Measured as the sorted serialization, the same form `send` measures.
  const std::size_t bytes = support::json::write_sorted(event).size();
  deliver(std::move(event), bytes);
}

void Chrome::deliver(support::json::Value event, std::size_t bytes) {
  if (bytes > chrome::event_bytes_limit) return;  // it could only push out everything else
  {
    std::lock_guard lock(events_mutex_);
    // The oldest events are dropped until both the count and the byte limit leave room. Example
    // with a byte limit of 100: queued 60 and 30, a new 20 gives 110, so the 60 goes, leaving 30 +
    // 20 = 50.
    while (!events_.empty() &&
           (events_.size() >= chrome::event_limit || event_bytes_ + bytes > chrome::event_bytes_limit)) {
      event_bytes_ -= events_.front().bytes;
      events_.pop_front();
    }
    events_.push_back(Event{std::move(event), bytes});
    event_bytes_ += bytes;
  }
  // Woken outside the events lock; a woken receiver takes the events itself.
  notify_->wake_all();
}

asio::awaitable<std::vector<support::json::Value>> Chrome::receive(std::chrono::milliseconds longest) {
  auto executor = co_await asio::this_coro::executor;
  // Joining before looking means a delivery between the look and the wait still wakes us.
  auto bell = notify_->join(executor);
  struct Leave {
    Waiters& waiters;
    std::shared_ptr<Bell>& bell;
    ~Leave() { waiters.leave(bell); }
  } leave{*notify_, bell};

  bool waiting;
  {
    std::lock_guard lock(events_mutex_);
    waiting = events_.empty();
  }
  if (waiting) {
    asio::steady_timer timer(executor, longest);
    // The result is not inspected: after a ring or a timeout, whatever is queued is taken,
    // possibly nothing.
    co_await (bell->async_receive(use_tuple) || timer.async_wait(use_tuple));
  }
  std::vector<support::json::Value> taken;
  {
    std::lock_guard lock(events_mutex_);
    taken.reserve(events_.size());
    // Every queued event goes to this caller; another receiver woken by the same delivery may find
    // the queue empty.
    for (auto& event : events_) taken.push_back(std::move(event.value));
    events_.clear();
    event_bytes_ = 0;
  }
  co_return taken;
}

SendOutcome Chrome::send(const support::json::Value& message) {
  if (!has_type(message, {"call", "sessions"})) return SendOutcome::NotAllowed;
  std::string text = support::json::write_sorted(message);
  // The size is checked before the lock is taken. The push happens under `link_mutex_`, so the
  // link cannot be swapped between the check and the push.
  if (text.size() > chrome::send_limit) return SendOutcome::TooLarge;
  std::lock_guard lock(link_mutex_);
  if (!link_ || !link_->queue->push(std::move(text))) return SendOutcome::NoLink;
  return SendOutcome::Sent;
}

}  // namespace lm_local
