#include "support/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>

#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/sockets.hpp"

namespace support::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// application/json, or an application type whose name ends in "+json"; parameters ignored.
bool is_json_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  auto type = lower(v);
  if (type == "application/json") return true;
  constexpr std::string_view app = "application/";
  return type.starts_with(app) && type.size() > app.size() + 5 && type.ends_with("+json") &&
         type.find('/', app.size()) == std::string::npos;
}

bool asks_to_continue(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Header names are tokens; values hold no line breaks or NUL, so an answer cannot be split.
bool well_formed(const Response& answer) {
  auto token = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (answer.status < 100 || answer.status > 999) return false;
  for (const auto& [name, value] : answer.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) { return token(static_cast<unsigned char>(c)); })) return false;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

// The status line and headers of an answer, Content-Length and Connection added by the framework.
std::string head_of(const Response& answer, unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(128 + answer.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  if (!reason.empty() && reason.front() != '<') out += reason;
  out += "\r\n";
  for (const auto& [name, value] : answer.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!(answer.status / 100 == 1 || answer.status == 204 || answer.status == 304)) {
    out += "Content-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

using Clock = std::chrono::steady_clock;

// The time-outs of one connection, kept outside its coroutine. The coroutine runs on the plain
// multi-threaded executor (a strand would add a hop through the scheduler at every completion),
// so nothing else may touch its socket: a connection that stalls, or that the server closes when it
// stops, is cut by shutdown(2) on the descriptor, which the coroutine then reads as the end of the
// stream. The descriptor is only ever shut down under the mutex while the coroutine still owns it.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  // limit: the connection's time-out, also how often a connection inside a route is looked at.
  Watch(const asio::any_io_executor& executor, int fd, std::chrono::milliseconds limit)
      : timer_(executor), fd_(fd), limit_(limit) {}

  // Waiting on the peer from now on, for at most the time-out.
  void expect() { set_deadline(limit_); }
  // Not waiting on the peer (a route is working): no time-out runs.
  void pause() { deadline_.store(none, std::memory_order_relaxed); }

  // Starts the timer; before the coroutine's first read. The timer is always armed at most one
  // time-out ahead, so a deadline set by expect() (never further) is found when it fires; only a
  // shorter limit re-arms it.
  void start() {
    expect();
    std::lock_guard l(mutex_);
    arm(Clock::now() + limit_);
  }
  void tighten(std::chrono::milliseconds limit) {
    set_deadline(limit);
    std::lock_guard l(mutex_);
    if (!done_ && Clock::now() + limit < timer_.expiry()) arm(Clock::now() + limit);
  }

  // The server stops, or pushes the connection out: its reads and writes end.
  void cut() {
    std::lock_guard l(mutex_);
    if (!done_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Whether the connection waits for its peer: it has read and judged everything that came, and
  // nothing more has arrived since.
  bool idle() {
    if (!waiting_.load(std::memory_order_acquire)) return false;
    std::lock_guard l(mutex_);
    int bytes = 0;
    return !done_ && ::ioctl(fd_, FIONREAD, &bytes) == 0 && bytes == 0;
  }
  // From the coroutine: it waits for the peer now, or not any more.
  void waiting(bool yes) { waiting_.store(yes, std::memory_order_release); }

  // From the coroutine, before its socket closes: the descriptor may be reused from here on.
  void finish() {
    std::lock_guard l(mutex_);
    done_ = true;
    timer_.cancel();
  }

 private:
  static constexpr Clock::rep none = std::numeric_limits<Clock::rep>::max();

  void set_deadline(std::chrono::milliseconds limit) {
    deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Under the mutex.
  void arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->fired();
    });
  }

  void fired() {
    std::lock_guard l(mutex_);
    if (done_) return;
    const auto now = Clock::now();
    const auto deadline = deadline_.load(std::memory_order_relaxed);
    if (deadline == none) {
      arm(now + limit_);
    } else if (now.time_since_epoch().count() >= deadline) {
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      arm(Clock::time_point(Clock::duration(deadline)));
    }
  }

  std::mutex mutex_;
  asio::steady_timer timer_;  // touched under the mutex only
  const int fd_;
  const std::chrono::milliseconds limit_;
  bool done_ = false;
  std::atomic<Clock::rep> deadline_{none};
  std::atomic<bool> waiting_{false};
};

// A one-slot doorbell: ringing it twice before anyone answers is one ring.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The connections of one server. Those not trusted yet are kept in arrival order (ids only grow),
// so that the oldest is the one pushed out when a new one comes at the limit. One pushed out holds
// its descriptor until its coroutine has run; while many do, the server stops accepting, so that a
// flood of connections cannot use up the process's descriptors faster than they are closed.
class Connections {
 public:
  Connections(const asio::any_io_executor& executor, std::size_t limit)
      : untrusted_limit_(std::max<std::size_t>(1, limit)), room_(executor, 1) {}

  // Registers a new, untrusted connection; none once the server stops (only the server's own
  // coroutine stops it, so not while it adds).
  std::optional<std::uint64_t> add(std::shared_ptr<Watch> watch) {
    std::lock_guard l(mutex_);
    if (stopping_) return std::nullopt;
    if (untrusted_.size() >= untrusted_limit_) {
      // The oldest idle one goes. One that is new, or whose request is arriving, is passed over:
      // under a flood its coroutine may not have run yet, while many others came. Only so many
      // are looked at, so that a flood cannot make every accept slow; when none of them is idle,
      // the oldest goes all the same.
      auto going = untrusted_.begin();
      int looked = 0;
      for (auto it = going; it != untrusted_.end() && looked < 64; ++it, ++looked) {
        if (live_.at(*it)->idle()) {
          going = it;
          break;
        }
      }
      live_.at(*going)->cut();
      going_.insert(*going);
      untrusted_.erase(going);
    }
    const std::uint64_t id = next_++;
    live_.emplace(id, std::move(watch));
    untrusted_.insert(id);
    return id;
  }
  void trust(std::uint64_t id) {
    std::lock_guard l(mutex_);
    untrusted_.erase(id);
  }
  void remove(std::uint64_t id) {
    bool room = false;
    {
      std::lock_guard l(mutex_);
      live_.erase(id);
      untrusted_.erase(id);
      room = going_.erase(id) > 0;
    }
    if (room) room_.try_send(boost::system::error_code{});
  }
  // Waits while too many pushed-out connections still hold their descriptors; false when the
  // wait was cancelled.
  asio::awaitable<bool> wait_for_room() {
    while (crowded()) {
      auto [ec] = co_await room_.async_receive(kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }
  void close_all() {
    std::lock_guard l(mutex_);
    stopping_ = true;
    for (auto& entry : live_) entry.second->cut();
  }

 private:
  bool crowded() {
    std::lock_guard l(mutex_);
    return going_.size() >= std::max<std::size_t>(1, untrusted_limit_ / 2);
  }

  std::mutex mutex_;
  const std::size_t untrusted_limit_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> live_;
  std::set<std::uint64_t> untrusted_;
  std::set<std::uint64_t> going_;  // pushed out, not closed yet
  bool stopping_ = false;
  Bell room_;  // rung when one that was pushed out has closed
};

// How reading one request ended.
enum class Read {
  Whole,        // the head, or with the body the whole request
  Ended,        // the stream ended, failed or broke the protocol: closed without an answer
  HeadTooLarge, // 431
  BodyTooLarge, // 413: the body, a chunk-size line or the trailers do not fit
  BadCoding,    // 400: a Transfer-Encoding this server does not read
};

// A Transfer-Encoding is read only when it is "chunked" alone, across all its fields, and there is
// no Content-Length beside it. Any other (identity, gzip, chunked twice or not last) gives no length
// the server could trust: the rest of the stream could be read as another request.
bool readable_coding(const http::request_parser<http::string_body>::value_type& req) {
  std::size_t codings = 0;
  bool chunked_alone = true;
  for (const auto& field : req.base()) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;  // a list may hold empty elements
      ++codings;
      if (!beast::iequals(coding, "chunked")) chunked_alone = false;
    }
  }
  if (codings == 0) {
    // A field without any coding is no coding at all.
    return req.find(http::field::transfer_encoding) == req.end();
  }
  return codings == 1 && chunked_alone && req.find(http::field::content_length) == req.end();
}

class Session {
 public:
  // `trusted`: called once, when a request makes the connection trusted.
  Session(tcp::socket& stream, Watch& watch, const Router& router, const Options& options, std::function<void()> trusted)
      : stream_(stream),
        watch_(watch),
        router_(router),
        options_(options),
        on_trusted_(std::move(trusted)),
        buffer_(std::max<std::size_t>(options.header_limit, 1024)) {}

  asio::awaitable<void> run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
      parser.body_limit(boost::none);  // judged below, after the route is known
      // A peer not trusted yet has a short time for the whole head, however it trickles in.
      if (trusted_) {
        watch_.expect();
      } else {
        watch_.tighten(std::min(options_.head_timeout, options_.read_timeout));
      }
      const Read head = co_await read(parser, Part::Head);
      if (head == Read::Ended) co_return;
      if (head != Read::Whole) co_return co_await refuse(head, parser);
      if (!readable_coding(parser.get())) co_return co_await refuse(Read::BadCoding, parser);

      bool too_large = false;
      if (auto length = parser.content_length(); length && *length > options_.body_limit) {
        too_large = true;  // the body stays unread: refused without waiting for it
      } else if (!parser.is_done()) {
        if (asks_to_continue(parser.get())) {
          // The client waits for this before it sends the body.
          http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
          watch_.expect();
          auto [continue_ec, c] = co_await http::async_write(stream_, go_on, kTuple);
          if (continue_ec) co_return ended(continue_ec);
        }
        parser.body_limit(options_.body_limit);
        parser.eager(true);
        watch_.expect();
        const Read body = co_await read(parser, Part::Body);
        if (body == Read::BodyTooLarge) {
          too_large = true;
        } else if (body != Read::Whole) {
          co_return;
        }
      }
      const auto& req = parser.get();
      bool keep_alive = req.keep_alive() && !too_large;
      bool head_only = req.method() == http::verb::head;
      std::string_view target = req.target();
      const auto mark = target.find('?');
      std::optional<std::string_view> query;
      if (mark != std::string_view::npos) query = target.substr(mark + 1);
      Request request{req.method(), target, target.substr(0, mark), query, req.base(), req.body()};
      if (!trusted_ && !too_large && (!options_.trusts || options_.trusts(request))) {
        trusted_ = true;
        on_trusted_();
      }
      watch_.pause();
      Response answer = co_await respond(request, too_large);
      if (!co_await send(answer, req.version(), keep_alive, head_only)) co_return;
      if (!keep_alive) {
        co_await linger_close();
        co_return;
      }
    }
  }

 private:
  enum class Part { Head, Body };

  // Reads into the buffer and parses until the head, or the whole request, is there. The buffer
  // never grows: what does not fit is too large.
  asio::awaitable<Read> read(http::request_parser<http::string_body>& parser, Part part) {
    bool parse = buffer_.size() > 0;  // what came with the last request
    for (;;) {
      if (parse) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (part == Part::Head ? parser.is_header_done() : parser.is_done()) co_return Read::Whole;
        if (ec == http::error::header_limit) co_return Read::HeadTooLarge;
        if (ec == http::error::body_limit) co_return Read::BodyTooLarge;
        // A Transfer-Encoding beside a Content-Length, whichever came first.
        if (ec == http::error::bad_transfer_encoding ||
            (ec == http::error::bad_content_length && parser.get().count(http::field::transfer_encoding) > 0)) {
          co_return Read::BadCoding;
        }
        if (ec && ec != http::error::need_more) {
          ended(ec);
          co_return Read::Ended;
        }
      }
      const std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) co_return part == Part::Head ? Read::HeadTooLarge : Read::BodyTooLarge;
      if (auto ec = co_await read_some(room)) {
        ended(ec);
        co_return Read::Ended;
      }
      parse = true;
    }
  }

  // Reads what has arrived into the buffer, else waits for more. The bytes stay in the socket until
  // this coroutine takes them, so that a connection is only ever counted idle (see Watch::idle)
  // while nothing it was sent waits to be judged. A connection that waits with nothing buffered
  // holds no buffer meanwhile.
  asio::awaitable<beast::error_code> read_some(std::size_t room) {
    for (;;) {
      beast::error_code ec;
      const std::size_t n = stream_.read_some(buffer_.prepare(room), ec);
      if (ec != asio::error::would_block) {
        if (!ec) buffer_.commit(n);
        co_return ec;
      }
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      watch_.waiting(true);
      auto [wait_ec] = co_await stream_.async_wait(tcp::socket::wait_read, kTuple);
      watch_.waiting(false);
      if (wait_ec) co_return wait_ec;
    }
  }

  // Answers a request whose framing the server will not read, and closes.
  asio::awaitable<void> refuse(Read why, const http::request_parser<http::string_body>& parser) {
    Response answer;
    switch (why) {
      case Read::HeadTooLarge:
        answer = Response::text(431, "the request's head is larger than " + std::to_string(options_.header_limit) + " bytes");
        break;
      case Read::BodyTooLarge:
        answer = too_large_answer();
        break;
      default:
        answer = Response::text(400, "the request's Transfer-Encoding is not chunked alone");
        break;
    }
    // Before the head is whole its version is not known; HTTP/1.1 is what this server speaks.
    const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    if (co_await send(answer, version, false, false)) co_await linger_close();
  }

  asio::awaitable<bool> send(Response& answer, unsigned version, bool keep_alive, bool head_only) {
    if (!well_formed(answer)) {
      log::warn(options_.log_target, "a route answered a header that cannot be sent", {{"status", answer.status}});
      answer = Response::text(500, "the answer had a malformed header");
    }
    std::string head_bytes = head_of(answer, version, keep_alive);
    std::array<asio::const_buffer, 2> bytes{asio::buffer(head_bytes), asio::buffer(answer.body.data(), head_only ? 0 : answer.body.size())};
    watch_.expect();
    auto [write_ec, w] = co_await asio::async_write(stream_, bytes, kTuple);
    if (write_ec) ended(write_ec);
    co_return !write_ec;
  }

  asio::awaitable<Response> respond(Request& request, bool too_large) {
    const auto method = request.method;
    const std::string_view path = request.path;
    auto match = router_.find(method == http::verb::head ? http::verb::get : method, path);
    if (!match.route) {
      if (match.allow.empty()) co_return Response::empty(404);
      co_return Response::empty(405).with("Allow", match.allow);
    }
    const Router::Route& route = *match.route;
    try {
      if (!route.json) {
        if (too_large) co_return too_large_answer();
        co_return co_await route.handler(request);
      }
      if (!is_json_type(request.header("content-type"))) {
        co_return Response::text(415, "the body must be JSON: Content-Type application/json");
      }
      if (too_large) co_return too_large_answer();
      auto value = json::parse(request.body, route.duplicates);
      if (!value) {
        if (json::classify(value.error()) == json::Broken::Syntax) {
          co_return Response::text(400, "the body is not valid JSON: " + value.error());
        }
        co_return Response::text(422, "the body is not the expected record: " + value.error());
      }
      request.json = &*value;
      auto ready = route.json(request);
      if (!ready) co_return Response::text(422, "the body is not the expected record: " + ready.error());
      co_return co_await (*ready)();
    } catch (const std::exception& e) {
      log::warn(options_.log_target, "a request could not be answered", {{"path", path}, {"err", e.what()}});
      co_return Response::text(500, std::string("the answer could not be made: ") + e.what());
    }
  }

  Response too_large_answer() const {
    return Response::text(413, "the body is larger than " + std::to_string(options_.body_limit) + " bytes");
  }

  void ended(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted) return;
    if (!log::enabled(options_.log_target, log::Level::Debug)) return;  // the field costs a string
    log::debug(options_.log_target, "a connection was closed", {{"err", ec.message()}});
  }

  // Stops sending and reads what the peer still sends for a moment, so that it sees the answer
  // instead of a reset caused by unread data.
  asio::awaitable<void> linger_close() {
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    char sink[16 * 1024];
    std::size_t drained = 0;
    watch_.tighten(std::chrono::milliseconds(std::min<std::int64_t>(1000, options_.read_timeout.count())));
    while (drained < 2 * options_.body_limit + 65536) {
      auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
      if (read_ec) break;
      drained += n;
    }
  }

  tcp::socket& stream_;
  Watch& watch_;
  const Router& router_;
  const Options& options_;
  std::function<void()> on_trusted_;
  beast::flat_buffer buffer_;  // at most the header limit: see read()
  bool trusted_ = false;
};

asio::awaitable<void> connection(tcp::socket socket, std::uint64_t id, std::shared_ptr<Watch> watch,
                                 std::shared_ptr<const Router> router, std::shared_ptr<const Options> options,
                                 std::shared_ptr<Connections> all) {
  beast::error_code no_delay_ec;
  socket.set_option(tcp::no_delay(true), no_delay_ec);  // answers go out in one write each
  socket.non_blocking(true, no_delay_ec);  // accepted so; reads try first, then wait
  watch->start();
  try {
    co_await Session(socket, *watch, *router, *options, [&all, id] { all->trust(id); }).run();
  } catch (const std::exception& e) {
    log::warn(options->log_target, "a connection failed", {{"err", e.what()}});
  }
  watch->finish();
  beast::error_code close_ec;
  socket.close(close_ec);
  all->remove(id);
}

bool transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::connection_reset;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->value();
}

Response Response::empty(unsigned status) { return Response{status, {}, {}}; }

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

Response Response::json(unsigned status, const json::Value& value) {
  return Response{status, {{"Content-Type", "application/json"}}, value.dump()};
}

Response Response::json_ordered(unsigned status, const json::Ordered& value) {
  return Response{status, {{"Content-Type", "application/json"}}, value.dump()};
}

Response& Response::with(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response&& Response::with(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Router& Router::route(Verb method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), {}});
  return *this;
}

Router& Router::json_route(Verb method, std::string path, json::Duplicates duplicates, JsonStep step) {
  routes_.push_back(Route{method, std::move(path), {}, std::move(step), duplicates});
  return *this;
}

Router::Match Router::find(Verb method, std::string_view path) const {
  Match match;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) {
      match.route = &r;
      return match;
    }
    if (!match.allow.empty()) match.allow += ", ";
    match.allow += std::string(http::to_string(r.method));
    if (r.method == Verb::get) match.allow += ", HEAD";
  }
  return match;
}

std::size_t default_untrusted_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), 64, 512);
}

asio::awaitable<boost::system::error_code> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                                 Options options) {
  if (options.untrusted_limit == 0) options.untrusted_limit = default_untrusted_limit();
  // A stop that arrives while an accept completes would otherwise throw at the next co_await
  // instead of ending the loop; the loop looks at the stop itself.
  const bool threw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The kernel hands a connection over once its first bytes have come (or some seconds have passed):
  // connections that send nothing then never push out a client whose request was still on its way
  // when it was accepted. Those that come late meet the cap like any other. HTTP clients speak
  // first, so nobody waits for it.
  const int deferral_seconds = 5;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral_seconds, sizeof deferral_seconds);
  auto shared_options = std::make_shared<const Options>(std::move(options));
  auto all = std::make_shared<Connections>(acceptor.get_executor(), shared_options->untrusted_limit);
  boost::system::error_code result;
  bool short_of_descriptors = false;  // said once until a connection is accepted again
  for (;;) {
    if (co_await sockets::stop_asked()) break;
    if (!co_await all->wait_for_room()) break;  // asked to stop
    auto [ec, socket] = co_await sockets::accept(acceptor, acceptor.get_executor());
    if (ec == asio::error::operation_aborted) break;  // asked to stop
    if (ec) {
      if (transient(ec)) {
        // The connection stays in the backlog; waiting, not retrying at once, keeps this loop
        // from spinning while descriptors are short.
        if (!short_of_descriptors) {
          log::warn(shared_options->log_target, "a connection could not be accepted", {{"err", ec.message()}});
        }
        short_of_descriptors = true;
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
        auto [pause_ec] = co_await pause.async_wait(kTuple);
        if (pause_ec) break;
        continue;
      }
      result = ec;
      break;
    }
    short_of_descriptors = false;
    auto executor = socket.get_executor();
    // Counted here, in the order of arrival, so that the oldest is the one pushed out.
    auto watch = std::make_shared<Watch>(executor, socket.native_handle(), shared_options->read_timeout);
    const auto id = all->add(watch);
    if (!id) break;
    asio::co_spawn(executor, connection(std::move(socket), *id, std::move(watch), router, shared_options, all),
                   LogEscaped{shared_options->log_target, "connection"});
    // An accept that finds a connection waiting does not suspend: under a stream of connections
    // this loop would keep its thread (and a stop posted to it) waiting for as long as they come.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  all->close_all();
  co_await asio::this_coro::throw_if_cancelled(threw_if_cancelled);
  co_return result;
}

}  // namespace support::server
