/*
 * Serves the app's pages from a table built into the program, each page stored Brotli-compressed
 * with its decoded size. pages() copies that table once, sorted by path, and find looks a path up
 * in it. decode inflates a page and insists on its recorded size. serve picks the content type
 * from the extension and, for the index page only, adds a content-security policy carrying the
 * built script's hash and a frame-ancestors rule. A page that is missing or fails to decode is
 * served as nothing.
 */
#include "shell/pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "pages_data.hpp"

namespace shell::pages {

namespace {

const std::vector<Page>& pages() {
  // Built on first use; a function-local static is initialized once even when threads race, and
  // sorting by path gives table() a stable order.
  static const std::vector<Page> all = [] {
    std::vector<Page> out;
    for (std::size_t i = 0; i < data::table_size; ++i) {
      const auto& stored = data::table[i];
      out.push_back(Page{stored.path, stored.bytes, stored.size});
    }
    std::sort(out.begin(), out.end(), [](const Page& a, const Page& b) { return a.path < b.path; });
    return out;
  }();
  return all;
}

}  // namespace

std::span<const Page> table() { return pages(); }

// A linear scan for an exact match, so "/index.html" is found but "index.html" is not.
const Page* find(std::string_view path) {
  for (const auto& page : pages()) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

std::string_view script_hash() { return data::script_hash; }

support::Result<std::string, std::string> brotli_decode(std::span<const unsigned char> stored, std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return support::Err(std::string("the page decoder could not start"));
  std::string out;
  out.reserve(size_hint);
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  std::array<std::uint8_t, 16384> chunk{};
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; each pass fills a 16 KiB chunk
  // and keeps only its filled part.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = std::string("the page does not decode: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    error = "the page does not decode: the stream is cut short or has bytes after its end";
  }
  // The decoder is freed on every path before the function returns.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return support::Err(std::move(error));
  return out;
}

support::Result<std::string, std::string> decode(const Page& page) {
  auto bytes = brotli_decode(page.stored, page.size);
  if (!bytes) return bytes;
  if (bytes->size() != page.size) return support::Err(std::string("the page decodes to another size than it was built with"));
  return bytes;
}

std::string_view content_type(std::string_view path) {
  // Only the text after the last dot counts, so "/a.min.js" is served as script and a path without
  // a dot as octet stream.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string page_policy(std::string_view policy, std::string_view hash) {
  // With no hash, the policy is returned untouched, not even re-spaced.
  if (hash.empty()) return std::string(policy);
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // "<=" lets the last directive be read as well; "default-src 'self';script-src 'self'" with hash
  // H becomes "default-src 'self'; script-src 'self' H", and empty directives such as those from
  // ";;" are dropped.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    std::string_view trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    if (!trimmed.empty()) {
      if (!out.empty()) out += "; ";
      out += trimmed;
      // The directive's name runs up to its first space; only the first script-src receives the
      // hash.
      auto name = trimmed.substr(0, trimmed.find(' '));
      if (!added && name == "script-src") {
        out += ' ';
        out += hash;
        added = true;
      }
    }
    start = end + 1;
  }
  // A policy without a script-src gets "script-src H" at its end, which then governs scripts in
  // place of any default-src.
  if (!added) {
    if (!out.empty()) out += "; ";
    out += "script-src ";
    out += hash;
  }
  return out;
}

std::optional<Served> serve(std::string_view path, std::string_view policy) {
  // An empty path or "/" stands for the index page.
  if (path.empty() || path == "/") path = "/index.html";
  const Page* page = find(path);
  if (page == nullptr) return std::nullopt;
  auto body = decode(*page);
  // A page that fails to decode is answered the same way as one that does not exist.
  if (!body) return std::nullopt;
  Served served{std::move(*body), std::string(content_type(path)), std::nullopt};
  // The page may be no other page's frame: under another page its buttons could be clicked blind.
  if (path == "/index.html") served.policy = page_policy(policy, script_hash()) + "; frame-ancestors 'none'";
  return served;
}

}  // namespace shell::pages
