#pragma once
// The per-user folders of a Linux desktop (XDG base directories).
#include <filesystem>
#include <optional>

namespace support::paths {

inline constexpr const char* app_id = "com.larkmoor.desktop";

// $HOME when set and absolute.
std::optional<std::filesystem::path> home();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> config();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::filesystem::path> data();

}  // namespace support::paths
