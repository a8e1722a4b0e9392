#pragma once
// Files the app keeps: written whole to a fresh temporary file beside "<name>" (its name
// "<name>.partial." and a random suffix), flushed and renamed over "<name>"; read only when they
// are regular files of bounded size, without ever waiting on what the path names.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support::files {

// The error's text is the system's description of the failed step. Two writers of one file at the
// same time never share a temporary file; the file ends up as one of their whole texts.
Status<std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and its missing parents.
Status<std::string> create_folders(const std::filesystem::path& folder);

// The whole file, or the reason it could not be read. Opened without blocking (a FIFO or a device
// does not hold the caller up) and close-on-exec; anything but a regular file of at most `limit`
// bytes, after following symbolic links, is refused.
Result<std::string, std::string> read_all(const std::filesystem::path& path, std::size_t limit);

}  // namespace support::files
