// Writes the default window icon as C++: the 32x32 PNG made from icons/icon.svg, decoded to RGBA
// (4,096 bytes), so the program sets it without decoding anything at run time.
//   window_icon OUT.cpp ICON.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_icon OUT.cpp ICON.png\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(argv[2], &error);
  if (icon == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error->message);
    return 1;
  }
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  if (width != 32 || height != 32 || !gdk_pixbuf_get_has_alpha(icon) || gdk_pixbuf_get_bits_per_sample(icon) != 8 ||
      gdk_pixbuf_get_n_channels(icon) != 4) {
    std::fprintf(stderr, "%s: not a 32x32 RGBA image\n", argv[2]);
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  std::ofstream out(argv[1]);
  out << "// Generated from icons/icon.svg when the program is built.\n"
         "#include \"window_icon.hpp\"\n\nnamespace shell::detail {\n\n"
         "const std::array<unsigned char, 4096> window_icon_rgba = {\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; ++x) out << static_cast<unsigned>(pixels[y * stride + x]) << ",";
    out << "\n";
  }
  out << "};\n\n}  // namespace shell::detail\n";
  g_object_unref(icon);
  return out ? 0 : 1;
}
