/*
 * Reads and writes the one setting, the organization origin, as a JSON record in a size-limited
 * file. read gives nothing when the file cannot be read, the JSON is malformed, origin is absent
 * or address::origin rejects it; save creates the parent folders first.
 */
#include "lm_desktop/settings.hpp"

#include <array>
#include <string>

#include "lm_desktop/address.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace lm_desktop::settings {

std::optional<support::Url> read(const std::filesystem::path& path) {
  auto bytes = support::files::read_all(path, size_limit);
  if (!bytes) return std::nullopt;
  std::optional<std::string> origin;
  const std::array members{support::json::Member{
      "origin", support::json::Member::Presence::Optional,
      [&](const support::json::Value& v) { return support::json::read_optional_string(v, origin); }}};
  // Keys other than "origin" are skipped whatever their values.
  if (!support::json::read_record_text(*bytes, "Settings", members)) return std::nullopt;
  if (!origin) return std::nullopt;
  // The stored text is normalised again on read, so a hand-edited value must still be a valid
  // origin.
  auto normalised = address::origin(*origin);
  if (!normalised) return std::nullopt;
  return *std::move(normalised);
}

std::string encode(const support::Url& origin) {
  support::json::Ordered record = support::json::Ordered::object();
  record["origin"] = origin.href();
  return support::json::write_pretty(record);
}

support::Status<std::string> save(const std::filesystem::path& path, const support::Url& origin) {
  // Folders are created before saving, so a first save into a fresh folder succeeds.
  if (auto made = support::files::create_folders(path.parent_path()); !made) return support::Err(made.error());
  return support::files::save(path, encode(origin), size_limit);
}

}  // namespace lm_desktop::settings
