#pragma once
// settings.json: the one organization address the app remembers.
#include <filesystem>
#include <optional>

#include "support/url.hpp"

namespace lm_desktop::settings {

// The organization origin kept in the file, normalised. A missing or unreadable file, a body that
// is not a Settings record, no origin, or an origin that does not normalise: none, silently.
std::optional<support::Url> read(const std::filesystem::path& path);

}  // namespace lm_desktop::settings
