/*
 * Builds the per-process local services object and serves its local API. create makes the token
 * first and fails before anything is opened when the random source gives nothing. connect swaps in
 * a fresh credentials client under an exclusive lock, while credentials and origin copy the
 * pointer under a shared lock, so a reader keeps the client it took even after a later connect.
 * listen binds loopback, reads back the chosen port and hands the acceptor to a detached server
 * task.
 */
#include "lm_local/local.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lm_local/api.hpp"
#include "support/log.hpp"
#include "support/random.hpp"
#include "support/sockets.hpp"

namespace lm_local {

namespace asio = boost::asio;

namespace {
// 32 random bytes, which URL-safe Base64 without padding writes as 43 characters.
constexpr std::size_t token_bytes = 32;
}  // namespace

// Private: only create reaches it, so every Local carries a token.
Local::Local(std::shared_ptr<support::http::Client> client, std::shared_ptr<SignIn> sign_in,
             const std::filesystem::path& folders_file, std::string token)
    : client_(std::move(client)),
      sign_in_(std::move(sign_in)),
      folders_(Folders::open(folders_file)),
      chrome_(std::make_shared<Chrome>()),
      token_(std::move(token)) {}

support::Result<std::shared_ptr<Local>, std::string> Local::create(std::shared_ptr<support::http::Client> client,
                                                                   std::shared_ptr<SignIn> sign_in,
                                                                   const std::filesystem::path& folders_file) {
  auto token = support::random::token(token_bytes);
  if (!token) return support::Err{"no sidecar token: " + token.error()};
  // Plain new rather than make_shared, which cannot reach the private constructor.
  return std::shared_ptr<Local>(new Local(std::move(client), std::move(sign_in), folders_file, std::move(*token)));
}

void Local::connect(const support::Url& origin) {
  // Built outside the lock; the old client and its cache go once no request in flight holds them.
  auto fresh = std::make_shared<Credentials>(client_, origin, sign_in_);
  std::unique_lock lock(credentials_mutex_);
  // The old client ends up in `fresh`; `lock` is declared after it, so the lock is released first
  // and the old client is dropped outside it.
  credentials_.swap(fresh);
}

std::shared_ptr<Credentials> Local::credentials() const {
  std::shared_lock lock(credentials_mutex_);
  // The copy keeps that client alive for the caller, whatever connect does next.
  return credentials_;
}

std::optional<support::Url> Local::origin() const {
  // One snapshot, so the origin matches the credentials taken.
  auto current = credentials();
  if (!current) return std::nullopt;
  return current->origin();
}

support::Result<std::string, std::error_code> Local::listen(const std::shared_ptr<Local>& local,
                                                            const asio::any_io_executor& executor,
                                                            api::Options options) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Each step runs only while no earlier one failed; the first error is returned below.
  if (ec = support::sockets::open(acceptor, loopback.protocol()); !ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return support::Err{std::error_code(ec)};
  const auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return support::Err{std::error_code(ec)};
  const std::uint16_t port = endpoint.port();

  const api::Api state{local, port};
  auto router = api::router(state, options);
  support::server::Options serving;
  serving.log_target = std::string(api::target);
  // Only the harness's connections are kept without limit: one is the harness's once it has sent
  // a request with the token.
  serving.trusts = [state](const support::server::Request& request) { return api::admitted(state, request); };
  serving.head_timeout = options.head_timeout;
  serving.untrusted_limit = options.untrusted_limit;
  // Nothing waits for the server or stops it: it serves until the process ends.
  asio::co_spawn(executor, support::server::serve(std::move(acceptor), std::move(router), serving),
                 [](std::exception_ptr escaped, boost::system::error_code ended) {
                   // The handler only logs why serving ended: an escaped exception, or an error
                   // code.
                   if (escaped) {
                     try {
                       std::rethrow_exception(escaped);
                     } catch (const std::exception& e) {
                       support::log::error(api::target, "the local API stopped", {{"err", std::string(e.what())}});
                     } catch (...) {
                       support::log::error(api::target, "the local API stopped", {{"err", std::string("unknown")}});
                     }
                   } else if (ended) {
                     support::log::error(api::target, "the local API stopped", {{"err", ended.message()}});
                   }
                 });
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace lm_local
