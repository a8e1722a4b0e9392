#pragma once
// Files the app keeps: written whole to a fresh temporary file beside "<name>" (its name
// "<name>.partial." and 12 random lower-case hexadecimal digits), flushed and renamed over
// "<name>"; read only when they are regular files of bounded size, without ever waiting on what
// the path names.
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

// Writes a file that the app reads back with read_all(path, limit), as write_atomic does; but a
// regular file already there that is larger than `limit` is kept and the save fails: read_all
// refused it, so its content was never read and replacing it would lose it.
Status<std::string> save(const std::filesystem::path& path, std::string_view bytes, std::size_t limit);

// Removes the temporary files that writes of `path` left when they were cut short (the app was
// killed halfway): the regular files of this user beside it named as write_atomic names them.
// Nothing else is touched, and a file that cannot be removed stays.
void remove_leftovers(const std::filesystem::path& path);

}  // namespace support::files
