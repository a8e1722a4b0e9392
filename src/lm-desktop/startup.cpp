#include "lm_desktop/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lm_desktop/chrome.hpp"
#include "lm_desktop/kept.hpp"
#include "lm_desktop/agent.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"
#include "lm_desktop/menu.hpp"
#include "lm_desktop/services.hpp"
#include "lm_desktop/settings.hpp"
#include "lm_desktop/stop.hpp"
#include "lm_desktop/window.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace lm_desktop {

namespace {

constexpr const char* target = "lm_desktop";

std::string system_error(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// A TCP listener on 127.0.0.1 at a port the system chooses, non-blocking: its descriptor and port.
support::Result<std::pair<int, std::uint16_t>, std::string> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return support::Err{system_error("the sign-in loopback has no socket")};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT: the sockets API
  std::string failure;
  if (::bind(fd, generic, sizeof address) != 0) failure = system_error("the sign-in loopback was not bound");
  else if (::listen(fd, SOMAXCONN) != 0) failure = system_error("the sign-in loopback does not listen");
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) failure = system_error("the sign-in loopback stays blocking");
  else if (::getsockname(fd, generic, &length) != 0) failure = system_error("the sign-in loopback has no port");
  if (!failure.empty()) {
    ::close(fd);
    return support::Err{failure};
  }
  return std::pair{fd, ntohs(address.sin_port)};
}

}  // namespace

support::asio::awaitable<void> restore_at_start(std::shared_ptr<Desktop> desktop, support::Url origin,
                                                std::uint64_t navigations) {
  co_await kept::restore(desktop, origin);
  const auto now = desktop->origin();
  if (now && now->href() == origin.href() && desktop->navigations.load() == navigations) desktop->show(origin);
}

support::Status<std::string> start_up(const std::shared_ptr<shell::Shell>& app, Updates updates) {
  auto runtime = app->state<support::Runtime>();
  if (!runtime) return support::Err{std::string("the runtime is not running")};

  // 1. The configuration folder; nothing is created here.
  auto config = support::paths::config();
  if (!config) return support::Err{std::string("there is no configuration folder (no home folder)")};
  const auto folder = *config / support::paths::app_id;
  const auto settings_file = folder / "settings.json";
  const auto folders_file = folder / "folders.json";

  // 2. The known organization, if any; an unusable settings file is ignored silently. What a save
  // killed halfway left beside it goes first.
  support::files::remove_leftovers(settings_file);
  const auto known = settings::read(settings_file);

  // 3. The shared HTTP client.
  // Redirects are never followed by this client: a 3xx answer goes back to the caller.
  support::http::Options options;
  options.user_agent = "Larkmoor/0.1.0";
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  auto client = support::http::Client::create(std::move(options));
  if (!client) return support::Err{"the HTTP client was not built: " + client.error()};

  // 4 and 5. The local services and their API, which must listen before start-up goes on.
  auto local = services::create(*client, app, folders_file, known);
  if (!local) return support::Err{"the local services were not built: " + local.error()};
  auto api = services::listen(*local, runtime->executor());
  if (!api) return support::Err{"the local API does not listen: " + api.error()};

  // 6. The extension link; its failures are only logged.
  chrome::start_link((*local)->chrome(), runtime->executor());

  // 7. The sign-in loopback.
  auto loopback = bind_loopback();
  if (!loopback) return support::Err{loopback.error()};
  const auto [listener, port] = *loopback;
  sign_in::listen(listener, sign_in::Loopback{app, port});

  // 8. The app-wide state, shared through the shell.
  auto desktop = std::make_shared<Desktop>();
  desktop->app = app;
  desktop->client = *client;
  desktop->origin_slot.set(known);
  desktop->settings_file = settings_file;
  desktop->local = *local;
  desktop->local_api = *api;
  desktop->store = kept::system();
  desktop->loopback = port;
  app->manage(desktop);

  // 9. The menu.
  if (auto built = menu(app); !built) return support::Err{"the menu was not built: " + built.error()};

  // 10.
  const auto origin = desktop->origin();
  support::log::info(target, "starting", {{"origin", origin ? origin->href() : std::string("none")}, {"loopback", port}});

  // 11. The main window, opening the organization or asking for one.
  auto created = app->create_window(main_window_options(app, origin ? "index.html?view=opening" : "index.html"));
  if (!created) return support::Err{"the main window was not created: " + created.error()};

  // 12. The kept session, then the organization, unless the window was sent elsewhere meanwhile.
  if (origin) {
    const auto navigations = desktop->navigations.load();
    support::spawn(runtime->executor(), restore_at_start(desktop, *origin, navigations), target, "restore");
  }

  // 13. Updates, when they are on for this run.
  if (updates == Updates::On) {
    app->manage(std::make_shared<update::Pending>());
    update::start(app);
  }

  // 14 and 15.
  stops_when_asked(app);
  agent::start(app);
  return support::Ok{};
}

}  // namespace lm_desktop
