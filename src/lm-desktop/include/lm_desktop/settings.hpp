#pragma once
// settings.json: the one organization address the app remembers.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

#include "support/url.hpp"

namespace lm_desktop::settings {

// The largest settings.json that is read, far above anything a person makes (the app writes one of
// a few dozen bytes); a larger one is never replaced by a save.
inline constexpr std::size_t size_limit = 64 * 1024 * 1024;

// The organization origin kept in the file, normalised. A missing or unreadable file (anything
// but a regular file of at most size_limit bytes counts as unreadable), a body that is not a
// Settings record, no origin, or an origin that does not normalise: none, silently.
std::optional<support::Url> read(const std::filesystem::path& path);

// The file's bytes for an origin: "{\n  \"origin\": \"<origin>\"\n}", no final line feed.
std::string encode(const support::Url& origin);

// Writes the origin to the file: its folder is created with any missing parents, the bytes go to
// a temporary file of this save's own beside it and that is renamed over the file. A regular file
// larger than size_limit is kept and the save fails. The error is the I/O error's text.
support::Status<std::string> save(const std::filesystem::path& path, const support::Url& origin);

}  // namespace lm_desktop::settings
