#pragma once
// The app's one HTTP client (libcurl). Shared by reference counting and safe to use from any
// thread; one worker thread drives every transfer through a curl multi handle, and a request's
// answer comes back on the executor of the coroutine that awaits it:
//
//   auto client = support::http::Client::create({});
//   auto answer = co_await (*client)->send({.method = Method::Get, .url = origin + "auth/providers"});
//
// Redirects are never followed: a 3xx answer comes back like any other, Location included.
// Values of sensitive headers (Cookie, Authorization and those the caller marks) never reach a
// log line; neither do response Set-Cookie values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace support::http {

enum class Method : std::uint8_t { Get, Head, Post };

std::string_view method_name(Method method);

enum class Sensitive : bool { No, Yes };

struct Header {
  std::string name;
  std::string value;
  // Cookie and Authorization count as sensitive whatever this says.
  Sensitive sensitive = Sensitive::No;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent with Post only
  // Replaces the client's whole-request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the client's largest answer body for this request.
  std::optional<std::size_t> max_body;
};

struct Response {
  unsigned status = 0;
  // Every header of the final answer in the order received, names as sent (several Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, by case-insensitive name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  // "200 OK": the status and its standard reason phrase; "599 <unknown status code>" for a code
  // without one.
  std::string status_line() const;
};

struct Error {
  enum class Kind : std::uint8_t {
    Resolve,  // the host name did not resolve
    Connect,  // no connection: refused, unreachable, or not connected within the connect time-out
    Timeout,  // connected, but the answer was not complete within the whole-request time-out
    Tls,      // the TLS handshake or the certificate check failed
    TooLarge, // the answer's body is longer than the request may take into memory
    Other,    // anything else: a malformed URL, a broken answer, a closed client
  };
  Kind kind = Kind::Other;
  std::string text;
  // The final answer's status line and headers had all arrived when the request failed, so the
  // peer did answer, but its body could not be read (cut short, a broken chunked encoding, a
  // stall past the time-out). False for every failure before that point.
  bool head_received = false;
};

struct Options {
  std::string user_agent = "Larkmoor/0.1.0";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // whole request, connecting included
  // The longest answer body taken into memory; a longer one fails the request as TooLarge. The
  // organization's answers are small JSON documents.
  std::size_t max_body = 16 * 1024 * 1024;
  // Trust anchors (PEM file) in place of the system's store; empty: the system's store.
  std::string ca_file;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>, std::string> create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the whole answer; the coroutine resumes on its own executor.
  boost::asio::awaitable<Result<Response, Error>> send(Request request);

  const Options& options() const;

  struct Impl;

 private:
  Client(std::shared_ptr<Impl> impl, std::thread worker);
  std::shared_ptr<Impl> impl_;
  std::thread worker_;
};

}  // namespace support::http
