#include "lm_desktop/downloads.hpp"

#include <system_error>

namespace lm_desktop {

namespace {

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Whether anything is at the path. A symbolic link counts even when its target is missing, so
// that a download is never written through a dangling link to some other place.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::string download_name(const std::filesystem::path& proposed) {
  const std::string name = proposed.filename().string();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return "download";
  return name;
}

std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed) {
  const std::string name = download_name(proposed);
  const std::size_t dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot > 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string extension = split ? name.substr(dot) : "";
  std::filesystem::path candidate = folder / name;
  for (std::uint64_t n = 1; taken(candidate); ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

}  // namespace lm_desktop
