#include "lm_desktop/downloads.hpp"

#include <system_error>

#include "support/utf8.hpp"

namespace lm_desktop {

namespace {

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
  if (name.empty() || name == "." || name == ".." || !support::utf8::valid(name)) return "download";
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
