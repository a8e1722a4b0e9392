#pragma once
// Free names in the Downloads folder for the files the main window downloads.
#include <filesystem>
#include <string>

namespace lm_desktop {

// The last component of the web view's proposed destination when it is a usable file name
// (not empty, not "." or "..", valid UTF-8), else "download".
std::string download_name(const std::filesystem::path& proposed);

// The folder joined with that name, or with "stem (n).ext" for the first n from 1 at which
// nothing exists yet (".bashrc" has no extension; "archive.tar.gz" gives "archive.tar (1).gz").
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::filesystem::path& proposed);

}  // namespace lm_desktop
