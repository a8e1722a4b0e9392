#include "lm_desktop/kept.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lm_desktop/desktop.hpp"
#include "lm_local/cell.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace lm_desktop::kept {

namespace asio = boost::asio;

namespace {

constexpr const char* service_name = "com.larkmoor.desktop";

const SecretSchema* schema() {
  static const SecretSchema value = {
      service_name,
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// The attributes that name the item of an entry; the table borrows the entry's texts.
struct Attributes {
  explicit Attributes(const System::Entry& entry) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_name));  // NOLINT: GLib API
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account().c_str()));  // NOLINT
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// A GError taken over: its message, then freed. A call the deadline cut off says so.
std::string take(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) text = "the keychain did not answer in time";
  if (error) g_error_free(error);
  return text;
}

SecretService* service_of(const System::Entry& entry) { return static_cast<SecretService*>(entry.service()); }

// Cancels its calls unless they are over within the keychain's time limit: a keychain that does
// not answer, or one that waits for the person (a prompt to unlock it), must not hold a sign-in or
// the window.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()), watch_([this] {
          std::unique_lock lock(mutex_);
          if (!over_.wait_for(lock, keychain_limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    over_.notify_all();
    watch_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable over_;
  bool done_ = false;
  std::thread watch_;  // last: it reads the members above
};

// Whether the collection that items are kept in is locked. A locked collection hides its items'
// attributes, so a lookup then finds nothing, as if nothing were kept; and keeping an item in it
// would wait for the person to unlock it.
bool locked(SecretService* service, GCancellable* cancellable) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  if (error) g_error_free(error);
  if (!collection) return false;  // no default collection yet: nothing can be kept in one
  const bool closed = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  return closed;
}

constexpr const char* locked_text = "the keychain is locked";

// Callables handed to the awaiting helpers below are named locals, never temporaries inside the
// co_await expression: GCC 12 destroys such temporaries twice in a coroutine.

template <typename F>
asio::awaitable<void> on_worker(F fn) {
  try {
    co_await support::on_blocking(std::move(fn));
  } catch (const std::exception&) {
  }
}

bool refused(unsigned status) { return status == 401 || status == 403; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// System

bool usable(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7e && b != '"' && b != ',' && b != ';' && b != '\\';
  });
}

std::optional<System::Entry> System::entry(std::string account) { return entry(std::move(account), nullptr); }

std::optional<System::Entry> System::entry(std::string account, void* cancellable) {
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, static_cast<GCancellable*>(cancellable), &error);
  if (!service) {
    support::log::warn(target, "no credential store: the sign-in is not kept", {{"err", take(error)}});
    return std::nullopt;
  }
  return Entry(std::shared_ptr<void>(service, g_object_unref), std::move(account));
}

std::optional<std::string> System::get(const support::Url& origin) {
  constexpr const char* unreadable = "the kept sign-in could not be read";
  Deadline deadline;
  auto item = entry(origin.href(), deadline.get());
  if (!item) return std::nullopt;
  Attributes attributes(*item);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(service_of(*item), schema(), attributes.table, deadline.get(), &error);
  if (error) {
    support::log::warn(target, unreadable, {{"err", take(error)}});
    return std::nullopt;
  }
  if (!value) {
    // Nothing found is absence only when the keychain could have shown an item.
    if (locked(service_of(*item), deadline.get())) support::log::warn(target, unreadable, {{"err", locked_text}});
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> token;
  // Any program of the person's can write the item: only what a session cookie can carry is a
  // token, so that nothing else reaches a request's headers.
  if (usable(std::string_view(bytes, length))) {
    token.emplace(bytes, length);
  } else {
    support::log::warn(target, unreadable, {{"err", "the kept secret is not a session token"}});
  }
  secret_value_unref(value);
  return token;
}

void System::set(const support::Url& origin, std::string_view token) {
  constexpr const char* not_kept = "the sign-in is not kept: the person signs in at the next start";
  Deadline deadline;
  auto item = entry(origin.href(), deadline.get());
  if (!item) return;
  // Keeping the item in a locked collection would ask the person to unlock it and wait for them.
  if (locked(service_of(*item), deadline.get())) {
    support::log::warn(target, not_kept, {{"err", locked_text}});
    return;
  }
  Attributes attributes(*item);
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  const std::string label = "Larkmoor sign-in for " + item->account();
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(service_of(*item), schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, deadline.get(), &error);
  secret_value_unref(value);
  if (!stored || error) support::log::warn(target, not_kept, {{"err", take(error)}});
}

void System::remove(const support::Url& origin) {
  constexpr const char* not_forgotten = "the kept sign-in could not be forgotten";
  Deadline deadline;
  auto item = entry(origin.href(), deadline.get());
  if (!item) return;
  Attributes attributes(*item);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove, unless the keychain hid it.
  const gboolean removed = secret_service_clear_sync(service_of(*item), schema(), attributes.table, deadline.get(), &error);
  if (error) {
    support::log::warn(target, not_forgotten, {{"err", take(error)}});
  } else if (!removed && locked(service_of(*item), deadline.get())) {
    support::log::warn(target, not_forgotten, {{"err", locked_text}});
  }
}

std::shared_ptr<Store> system() { return std::make_shared<System>(); }

// ---------------------------------------------------------------------------------------------
// The session cookie and the restore

shell::Cookie in_memory(const support::Url& origin, std::string_view token) {
  shell::Cookie cookie;
  cookie.name = std::string(lm_local::cell::session_cookie(origin));
  cookie.value = std::string(token);
  cookie.domain = origin.hostname();
  cookie.path = "/";
  cookie.secure = origin.scheme() == "https";
  cookie.http_only = true;
  cookie.same_site = shell::SameSite::Lax;
  return cookie;
}

asio::awaitable<void> keep(std::shared_ptr<Store> store, support::Url origin, std::string token) {
  if (!store) co_return;
  auto set = [store, origin, token] { store->set(origin, token); };
  co_await on_worker(std::move(set));
}

asio::awaitable<void> revoke(support::http::Client& client, support::Url origin, std::string token,
                             std::chrono::milliseconds limit) {
  auto answer = co_await lm_local::cell::logout(client, origin, token, limit);
  if (answer && answer->status >= 200 && answer->status <= 299) co_return;
  support::log::warn(target, "a sign-in left on disk could not be ended at the organization");
}

asio::awaitable<void> restore(std::shared_ptr<Desktop> desktop, support::Url origin, std::chrono::milliseconds limit) {
  const std::shared_ptr<shell::Shell> app = desktop ? desktop->app : nullptr;
  if (!app || !app->has_window(main_window)) co_return;
  const std::string label(main_window);
  auto client = desktop->client;

  // A session cookie the web view kept on disk outlives the app's own control of the session:
  // end it at the organization and take it out, one per restore.
  auto list = [&](shell::CookiesDone done) { app->cookies(label, origin.href(), std::move(done)); };
  auto held = co_await support::from_callback<support::Result<std::vector<shell::Cookie>, shell::Error>>(std::move(list));
  if (held) {
    for (const auto& cookie : *held) {
      const bool session = cookie.name == "__Host-lm_session" || cookie.name == "lm_session";
      if (!session || !(cookie.expires || cookie.max_age)) continue;
      if (client) {
        co_await revoke(*client, origin, cookie.value, limit);
      } else {
        support::log::warn(target, "a sign-in left on disk could not be ended at the organization");
      }
      auto take_out = [&](shell::Done done) { app->delete_cookie(label, cookie, std::move(done)); };
      auto removed = co_await support::from_callback<support::Status<shell::Error>>(std::move(take_out));
      if (!removed) support::log::warn(target, "a sign-in the web view kept on disk could not be taken out");
      break;
    }
  }

  auto store = desktop->store;
  std::optional<std::string> token;
  if (store) {
    auto get = [store, origin] { return store->get(origin); };
    try {
      token = co_await support::on_blocking(std::move(get));
    } catch (const std::exception&) {
      token.reset();
    }
  }
  if (!token) {
    support::log::debug(target, "no sign-in kept for this organization", {{"origin", origin.href()}});
    co_return;
  }

  // Only the organization's explicit refusal forgets the token; an unreachable one keeps it.
  if (client) {
    auto answer = co_await lm_local::cell::me_by_bearer(*client, origin, *token, limit);
    if (answer && refused(answer->status)) {
      auto forget = [store, origin] { store->remove(origin); };
      co_await on_worker(std::move(forget));
      co_return;
    }
  }

  auto give = [&](shell::Done done) { app->set_cookie(label, in_memory(origin, *token), std::move(done)); };
  auto given = co_await support::from_callback<support::Status<shell::Error>>(std::move(give));
  if (!given) support::log::warn(target, "the kept sign-in could not be given to the window");
}

}  // namespace lm_desktop::kept
