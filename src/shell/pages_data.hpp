#pragma once
// The page table generated at build time from the ui folder (tools/page_table.cpp).
#include <cstddef>
#include <span>

namespace shell::pages::data {

struct Stored {
  const char* path;                       // "/index.html"
  std::span<const unsigned char> bytes;   // Brotli-compressed
  std::size_t size;                       // decoded size
};

extern const Stored table[];
extern const std::size_t table_size;
// The policy's hash source of app.js as built ("'sha256-…'"), empty without an app.js.
extern const char script_hash[];

}  // namespace shell::pages::data
