#include "lm_desktop/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lm_desktop/commands.hpp"
#include "lm_desktop/local_api.hpp"
#include "lm_desktop/sign_in.hpp"
#include "lm_desktop/update.hpp"
#include "lm_desktop/startup.hpp"
#include "lm_desktop/stop.hpp"
#include "shell/config.hpp"
#include "shell/gtk.hpp"
#include "support/child.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace lm_desktop {

namespace {

constexpr std::size_t config_stack = 8 * 1024 * 1024;

// Builds the configuration record on a thread of its own with a large stack, and waits for it.
support::Result<shell::Config, std::string> build_config_on_its_thread() {
  struct Job {
    std::optional<support::Result<shell::Config, std::string>> result;
  } job;
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return support::Err{std::string(std::strerror(rc))};
  pthread_attr_setstacksize(&attributes, config_stack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->result.emplace(shell::build_config());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return support::Err{"its thread did not start: " + std::string(std::strerror(rc))};
  pthread_join(thread, nullptr);
  return *std::move(job.result);
}

}  // namespace

int run_app() {
  // Before any thread: the servers' connections must not run out of descriptors at the session's
  // usual limit; children get that limit back.
  support::child::raise_descriptor_limit();
  support::log::install(support::log::from_environment());
  support::log::forward_glib();

  auto config = build_config_on_its_thread();
  if (!config) {
    std::fprintf(stderr, "the generated configuration failed while it was being created: %s\n", config.error().c_str());
    return 101;
  }
  const auto updater = config->section("updater");
  const auto feed = update::configured(updater ? &*updater : nullptr);
  // Only a bundle the install made is ever replaced; its real folder is found once, here.
  std::optional<shell::updater::Install> install;
  if (feed && update::usable(*feed)) {
    auto found = shell::updater::running_install(config->identifier);
    if (update::replaceable(found)) install = *std::move(found);
  }
  const Updates updates = install ? Updates::On : Updates::Off;
  if (install) update::tidy(install->folder);
  const auto running = config->version;

  auto runtime = std::make_shared<support::Runtime>();
  auto built = shell::create_gtk_shell({.config = *std::move(config)});
  if (!built) {
    support::log::error("lm_desktop", "the app stopped", {{"err", built.error()}});
    return 1;
  }
  std::shared_ptr<shell::Shell> app = *std::move(built);
  app->manage(runtime);
  // The update facility is part of the shell only when updates are on.
  if (updates == Updates::On) app->manage(update::facility(*feed, running, install->folder));

  shell::RunHooks hooks;
  hooks.commands = commands(app);
  hooks.ready = [app, updates]() -> support::Status<shell::Error> {
    auto started = start_up(app, updates);
    if (started) return support::Ok{};
    std::fprintf(stderr, "the app did not start: %s\n", started.error().c_str());
    return support::Err{started.error()};
  };
  hooks.exit_notice = [app] { update::on_exit(app); };
  end_process(app->run(std::move(hooks)));
}

}  // namespace lm_desktop
