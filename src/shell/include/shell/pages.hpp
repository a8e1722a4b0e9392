#pragma once
// The app's own page files, stored Brotli-compressed in the program, and how the shell serves them
// at its local application origin.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace shell::pages {

struct Page {
  std::string_view path;                 // with a leading "/": "/index.html"
  std::span<const unsigned char> stored; // Brotli-compressed bytes
  std::size_t size;                      // served (decoded) size
};

// Every page file, in the order of their file names.
std::span<const Page> table();
// The page stored under `path`, or null.
const Page* find(std::string_view path);
// The policy's hash source for the built app.js: "'sha256-" + Base64 of its SHA-256 + "'".
std::string_view script_hash();

// The decoded bytes; an error when the stored bytes do not decode to the recorded size.
support::Result<std::string, std::string> decode(const Page& page);
// Decodes any Brotli stream (the table's decoder, exposed for tests).
support::Result<std::string, std::string> brotli_decode(std::span<const unsigned char> stored, std::size_t size_hint = 0);

// The content type for a file name's extension (HTML, JavaScript, CSS, SVG); octet-stream else.
std::string_view content_type(std::string_view path);

// The policy sent with index.html: the configured policy with `hash` added to its script-src
// directive (a script-src directive is added when there is none).
std::string page_policy(std::string_view policy, std::string_view hash);

// One answer of the local application origin.
struct Served {
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy, for index.html only; it forbids any framing
};

// The answer for a request path ("/", "/index.html", "/app.js"); nothing for a path that is not
// in the table. The root answers index.html. Query and fragment must already be removed.
std::optional<Served> serve(std::string_view path, std::string_view policy);

}  // namespace shell::pages
