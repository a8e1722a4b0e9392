#pragma once
// Files that must survive a crash are written whole to "<name>.partial" and renamed over "<name>".
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support::files {

// The error's text is the system's description of the failed step.
Status<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing parents.
Status<std::string> create_folders(const std::filesystem::path& folder);

// The whole file, or the reason it could not be read.
Result<std::string, std::string> read_all(const std::filesystem::path& path);

}  // namespace support::files
