#include "lm_desktop/later.hpp"

#include "lm_desktop/desktop.hpp"

#include <unistd.h>

#include <string>

namespace lm_desktop {

std::shared_ptr<lm_local::Local> services::create(std::shared_ptr<support::http::Client>, std::shared_ptr<shell::Shell>,
                                               const std::filesystem::path&, const std::optional<support::Url>&) {
  return nullptr;
}

support::Result<LocalApi, std::string> services::listen(const std::shared_ptr<lm_local::Local>&) { return LocalApi{}; }

lm_local::Folders* services::folders(const std::shared_ptr<lm_local::Local>&) { return nullptr; }

void services::connect(const std::shared_ptr<lm_local::Local>&, const support::Url&) {}

void chrome::link(const std::shared_ptr<lm_local::Local>&) {}


}  // namespace lm_desktop
