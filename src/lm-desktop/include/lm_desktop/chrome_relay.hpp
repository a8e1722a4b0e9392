#pragma once
// The desktop's relay mode and the link socket's place: all of the bridge that the program itself
// holds (the rest of the module is in chrome.hpp, part of the app's library).
#include <filesystem>
#include <optional>
#include <string>

namespace lm_desktop::chrome {

// Relay mode: the process's exit status for a browser that started us with `origin`.
int relay(const std::string& origin);

// The link socket, <configuration folder>/com.larkmoor.desktop/chrome.sock; none without a home.
std::optional<std::filesystem::path> socket();

}  // namespace lm_desktop::chrome
