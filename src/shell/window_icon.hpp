#pragma once
// The default window icon, generated at build time from icons/icon.svg (32x32 RGBA).
#include <array>

namespace shell::detail {

extern const std::array<unsigned char, 4096> window_icon_rgba;

}  // namespace shell::detail
