#include "lm_desktop/kept.hpp"

#include <libsecret/secret.h>

#include <exception>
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

// A GError taken over: its message, then freed.
std::string take(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

SecretService* service_of(const System::Entry& entry) { return static_cast<SecretService*>(entry.service()); }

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

std::optional<System::Entry> System::entry(std::string account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    support::log::warn(target, "no credential store: the sign-in is not kept", {{"err", take(error)}});
    return std::nullopt;
  }
  return Entry(std::shared_ptr<void>(service, g_object_unref), std::move(account));
}

std::optional<std::string> System::get(const support::Url& origin) {
  auto item = entry(origin.href());
  if (!item) return std::nullopt;
  Attributes attributes(*item);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(service_of(*item), schema(), attributes.table, nullptr, &error);
  if (error) {
    support::log::warn(target, "the kept sign-in could not be read", {{"err", take(error)}});
    return std::nullopt;
  }
  if (!value) return std::nullopt;  // no item: not a failure
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> token;
  // A secret that is not UTF-8 text (a NUL byte included) is unreadable, not a token.
  if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    token.emplace(bytes, length);
  } else {
    support::log::warn(target, "the kept sign-in could not be read", {{"err", "the kept secret is not UTF-8 text"}});
  }
  secret_value_unref(value);
  return token;
}

void System::set(const support::Url& origin, std::string_view token) {
  auto item = entry(origin.href());
  if (!item) return;
  Attributes attributes(*item);
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  const std::string label = "Larkmoor sign-in for " + item->account();
  GError* error = nullptr;
  const gboolean stored = secret_service_store_sync(service_of(*item), schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (!stored || error) {
    support::log::warn(target, "the sign-in is not kept: the person signs in at the next start", {{"err", take(error)}});
  }
}

void System::remove(const support::Url& origin) {
  auto item = entry(origin.href());
  if (!item) return;
  Attributes attributes(*item);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_service_clear_sync(service_of(*item), schema(), attributes.table, nullptr, &error);
  if (error) support::log::warn(target, "the kept sign-in could not be forgotten", {{"err", take(error)}});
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
