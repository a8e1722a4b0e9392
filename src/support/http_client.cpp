/*
 * Runs HTTP requests on one worker thread that drives a curl multi handle, and hands each outcome
 * back to the coroutine that awaits it. send() pairs a request with a Slot and a Ticket; submit()
 * builds the Transfer's easy handle on the submitting thread, queues it under the mutex and wakes
 * the worker. run() moves queued transfers into the multi handle, drives them, and finish() turns
 * each completed one into a Response or an Error, fills its Slot and resumes the coroutine through
 * its Ticket. Closing sets a flag the worker reads once per loop; it then fails whatever is still
 * queued or running.
 */
#include "support/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include "support/child.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace support::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "support::http_client";

// ASCII-only case folding: lengths must match first, and only A–Z are folded, so "Content-Type"
// equals "content-type" while other bytes compare exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Trailing CR and LF are stripped as well as blanks, because curl hands each header line over with
// its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// These names are hidden in trace logs whatever Sensitive flag the caller gave, in any letter
// case.
bool always_sensitive(std::string_view name) {
  return iequals(name, "cookie") || iequals(name, "authorization") || iequals(name, "proxy-authorization");
}

// The URL as it may appear in a log: no user information, no query, no fragment.
std::string loggable(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find('/', authority_start);
  auto authority = url.substr(authority_start, authority_end == std::string_view::npos ? url.npos : authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + at + 1));
}

// Where a request's outcome is left for the coroutine that awaits it.
using Slot = std::shared_ptr<std::optional<Result<Response, Error>>>;

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
  }
  // Reached only for a value outside the listed enumerators, which is then named GET.
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  // The first match in arrival order; a repeated header such as Set-Cookie needs all().
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Response::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

std::string Response::status_line() const {
  using boost::beast::http::status;
  const auto code = static_cast<status>(this->status);
  // Beast also names a few codes that servers invented (nginx's 444 and 499, 599); those have no
  // standard phrase.
  const bool invented = code == status::connection_closed_without_response || code == status::client_closed_request ||
                        code == status::network_connect_timeout_error;
  auto reason = boost::beast::http::obsolete_reason(code);
  // A reason starting with '<' marks a code Beast has no phrase for. Example: 200 gives "200 OK",
  // 499 gives "499 <unknown status code>".
  if (invented || reason.empty() || reason.front() == '<') return std::to_string(this->status) + " <unknown status code>";
  return std::to_string(this->status) + " " + std::string(reason);
}

// One request in flight, owned by the worker from submission to completion.
struct Transfer {
  // Both handles are owned here and freed by the destructor, also when prepare() fails halfway.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  Response response;
  unsigned head_status = 0;   // the status of the latest status line
  bool head_complete = false;  // the final (non-1xx) answer's headers all arrived
  // curl writes its detailed message here through CURLOPT_ERRORBUFFER; zero-filled, so an empty
  // first byte means curl added nothing.
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::size_t max_body = 0;  // of the answer
  bool too_large = false;    // the body outgrew max_body
  Slot slot;
  support::detail::Ticket waiting;

  Transfer(Request r, Slot s, support::detail::Ticket w) : request(std::move(r)), slot(std::move(s)), waiting(std::move(w)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Leaves the outcome and resumes the waiting coroutine on its own executor; when that
  // coroutine's runtime is gone, nothing is touched.
  void complete(Result<Response, Error> outcome) {
    // The outcome must be in the slot before hand_back(), since the resumed coroutine reads it at
    // once.
    slot->emplace(std::move(outcome));
    waiting.hand_back();
  }
};

Error closed() { return Error{Error::Kind::Other, "the HTTP client was closed"}; }

// The worker's state. The worker thread holds it too, so that the thread may end on its own when
// the last holder of the client lets go from inside a completion.
struct Client::Impl {
  Options options;
  CURLM* multi = nullptr;
  // Guards incoming and closing, which submitting threads and the worker both touch.
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool closing = false;
  std::unordered_set<Transfer*> running;  // worker thread only

  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void close() {
    {
      std::lock_guard l(mutex);
      closing = true;
    }
    // Without the wake-up the worker would notice the flag only when its poll times out, up to a
    // second later.
    curl_multi_wakeup(multi);
  }

  // The worker's last step: every request still waiting fails as closed.
  void fail_the_rest() {
    // The queue is taken out under the lock and completed outside it. submit() checks closing
    // under the same mutex, so nothing can be queued after this swap.
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard l(mutex);
      left.swap(incoming);
    }
    for (auto& t : left) t->complete(Err{closed()});
    for (Transfer* t : running) {
      // Ownership of the raw pointer is taken back first, so each Transfer is deleted at the end
      // of its iteration, after its handle has left the multi handle.
      std::unique_ptr<Transfer> owned(t);
      curl_multi_remove_handle(multi, t->easy);
      t->complete(Err{closed()});
    }
    running.clear();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Example: "HTTP/1.1 100 Continue" sets head_status 100, its blank line leaves head_complete
    // false, then "HTTP/1.1 200 OK" clears the headers and the next blank line sets head_complete.
    // An unparsable code leaves head_status 0.
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer's headers are forgotten.
      t->response.headers.clear();
      t->head_status = 0;
      if (auto space = line.find(' '); space != std::string_view::npos) {
        auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->head_status);
      }
    } else if (trim(line).empty()) {
      // The blank line that ends a head.
      if (t->head_status >= 200) t->head_complete = true;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line (leading blank) is joined to the previous value with one space; one before
      // any header is dropped.
      if (!t->response.headers.empty()) {
        auto& v = t->response.headers.back().second;
        v += ' ';
        v += trim(line);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Answering the full length tells curl every byte was taken.
    return size * count;
  }

  // curl's own sockets are inheritable; the app's children must get none of its connections.
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // SOCK_CLOEXEC is set in the socket call itself, so there is no moment when the descriptor is
    // open without it.
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Compared with the room left, not body size plus n, so nothing can overflow; the body never
    // exceeds max_body, so the subtraction cannot wrap. Example: max_body 10, body 8, n 3: 3 > 2,
    // too large.
    if (n > t->max_body - t->response.body.size()) {
      // Taking less than was offered makes curl end the transfer.
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }

  // The Transfer's address is given to curl for callbacks and CURLOPT_PRIVATE, so it must stay
  // put; it lives on the heap and only its pointer moves.
  Status<Error> prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return Err{Error{Error::Kind::Other, "could not create a transfer"}};
    CURL* e = t.easy;
    auto timeout = t.request.timeout.value_or(options.timeout);
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Several threads run curl here; without this, curl may use signals for its timeouts.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed: the caller gets the 3xx answer itself.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    t.max_body = t.request.max_body.value_or(options.max_body);
    // An announced length over the limit ends the transfer before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uintmax_t>(t.max_body, std::numeric_limits<curl_off_t>::max())));
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    switch (t.request.method) {
      case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
      case Method::Post:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
        // curl does not copy POSTFIELDS: the data stays in t.request.body, which lives as long as
        // the handle.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        break;
    }
    bool has_content_type = false;
    for (const auto& h : t.request.headers) {
      // A colon in a name, or a line break anywhere, would let one header line become two, so such
      // a request is refused before it is sent.
      if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
          h.value.find_first_of("\r\n") != std::string::npos) {
        return Err{Error{Error::Kind::Other, "a request header is malformed: " + h.name}};
      }
      has_content_type = has_content_type || iequals(h.name, "content-type");
      // curl sends "Name;" as a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    t.headers = curl_slist_append(t.headers, "Expect:");
    if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return Ok{};
  }

  void log_request(const Request& r) const {
    // Checked first so that loggable() builds no string when debug logging is off.
    if (!log::enabled(kTarget, log::Level::Debug)) return;
    log::debug(kTarget, "sending a request", {{"method", method_name(r.method)}, {"url", loggable(r.url)}});
    if (!log::enabled(kTarget, log::Level::Trace)) return;
    for (const auto& h : r.headers) {
      bool hidden = h.sensitive == Sensitive::Yes || always_sensitive(h.name);
      log::trace(kTarget, "request header", {{"name", h.name}, {"value", hidden ? std::string("(hidden)") : h.value}});
    }
  }

  static void log_response(const Transfer& t) {
    if (!log::enabled(kTarget, log::Level::Debug)) return;
    log::debug(kTarget, "received an answer",
               {{"url", loggable(t.request.url)}, {"status", t.response.status}, {"bytes", t.response.body.size()}});
    if (!log::enabled(kTarget, log::Level::Trace)) return;
    for (const auto& [n, v] : t.response.headers) {
      bool hidden = iequals(n, "set-cookie") || always_sensitive(n);
      log::trace(kTarget, "answer header", {{"name", n}, {"value", hidden ? std::string("(hidden)") : v}});
    }
  }

  static Error error_of(Transfer& t, CURLcode code) {
    // A short answer from on_body surfaces as a write error, so the flag, not the code, tells that
    // the body outgrew the limit.
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return {Error::Kind::TooLarge, "the answer is larger than " + std::to_string(t.max_body) + " bytes"};
    }
    std::string text = curl_easy_strerror(code);
    if (t.error_text[0] != '\0') text += std::string(": ") + t.error_text.data();
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return {Error::Kind::Resolve, text};
      case CURLE_COULDNT_CONNECT: return {Error::Kind::Connect, text};
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected_after = 0;
        // A connect time of 0 means the connection never opened, so that timeout counts as a
        // connect failure.
        curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected_after);
        return {connected_after > 0 ? Error::Kind::Timeout : Error::Kind::Connect, text};
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: return {Error::Kind::Tls, text};
      default: return {Error::Kind::Other, text};
    }
  }

  void finish(Transfer* t, CURLcode code) {
    // The handle leaves the multi handle before the Transfer, and with it the easy handle, is
    // deleted.
    curl_multi_remove_handle(multi, t->easy);
    running.erase(t);
    std::unique_ptr<Transfer> owned(t);
    if (code != CURLE_OK) {
      auto err = error_of(*t, code);
      // Tells the caller whether the final answer's head had fully arrived before the failure.
      err.head_received = t->head_complete;
      log::debug(kTarget, "a request failed", {{"url", loggable(t->request.url)}, {"err", err.text}});
      t->complete(Err{std::move(err)});
      return;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<unsigned>(status);
    log_response(*t);
    t->complete(std::move(t->response));
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard l(mutex);
        // Checked before new work is taken, so after a close, transfers in flight are failed
        // rather than driven further.
        if (closing) break;
        fresh.swap(incoming);
      }
      for (auto& t : fresh) {
        if (auto rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
          // A transfer that cannot be added is completed here; its unique_ptr in fresh then frees
          // it.
          t->complete(Err{Error{Error::Kind::Other, curl_multi_strerror(rc)}});
          continue;
        }
        // From here on running holds the only owner, as a raw pointer, until finish() or
        // fail_the_rest().
        running.insert(t.release());
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        finish(t, msg->data.result);
      }
      // Returns on activity, on curl_multi_wakeup from submit() or close(), or after 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    fail_the_rest();
  }

  void submit(Request request, Slot slot, support::detail::Ticket waiting) {
    auto t = std::make_unique<Transfer>(std::move(request), std::move(slot), std::move(waiting));
    log_request(t->request);
    if (auto ok = prepare(*t); !ok) {
      t->complete(Err{std::move(ok.error())});
      return;
    }
    {
      std::lock_guard l(mutex);
      if (closing) {
        // This completion happens while the mutex is held.
        t->complete(Err{closed()});
        return;
      }
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }
};

Result<std::shared_ptr<Client>, std::string> Client::create(Options options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // curl_global_init runs once per process; a failure is kept, and every later create() reports
  // it.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Err{std::string(curl_easy_strerror(global))};
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->multi = curl_multi_init();
  if (!impl->multi) return Err{std::string("could not create the HTTP client")};
  // The multi handle's wake-up socket pair is opened inheritable, out of reach of any option.
  child::close_on_exec_all();
  // The thread holds its own reference to impl, so Impl outlives the Client if the thread is
  // detached.
  std::thread worker([impl] { impl->run(); });
  return std::shared_ptr<Client>(new Client(std::move(impl), std::move(worker)));
}

Client::Client(std::shared_ptr<Impl> impl, std::thread worker) : impl_(std::move(impl)), worker_(std::move(worker)) {}

Client::~Client() {
  impl_->close();
  // The last holder may be a coroutine that a completion let go of, on the worker itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

const Options& Client::options() const { return impl_->options; }

asio::awaitable<Result<Response, Error>> Client::send(Request request) {
  // Keeps the destructor, which closes and joins the worker, from running while this request
  // awaits.
  auto keep = shared_from_this();  // the client outlives every request awaiting it
  auto slot = std::make_shared<std::optional<Result<Response, Error>>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) { impl_->submit(std::move(request), slot, support::detail::Ticket(std::move(handler))); },
      asio::use_awaitable);
  // Both dereferences hold: complete() fills the optional before handing back.
  co_return std::move(**slot);
}

}  // namespace support::http
