// Renders the app's mark as the icon theme's PNG files:
//   vostel_render_icon <folder> <name> <size>...
// writes <folder>/<size>x<size>/apps/<name>.png for each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "description/icon.hpp"

namespace {

// std::unique_ptr calls its deleter only for a non-null pointer, so a pixbuf that could not be
// created never reaches g_object_unref.
struct Unref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder> <name> <size>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view text = argv[i];
    int size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // from_chars stops at the first character that is not a digit: "64px" yields 64 with `end` at
    // the "p", so the whole text must be consumed as well. A number too large for int comes back
    // as an error.
    if (error != std::errc() || end != text.data() + text.size() || size < 1 || size > 4096) {
      std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[i]);
      return 2;
    }
    auto pixels = vostel_recorder_app_lib::draw_mark(size);
    // The pixbuf borrows the pixel buffer without copying it, so `pixels` is declared first and
    // outlives it. A row takes four bytes per pixel: 192 for size 48.
    std::unique_ptr<GdkPixbuf, Unref> pixbuf(gdk_pixbuf_new_from_data(
        pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr));
    const auto target = folder / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(target);
    const auto file = target / (name + ".png");
    GError* error_out = nullptr;
    // A null pixbuf skips the save and leaves error_out null, hence the fallback text.
    if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error_out, nullptr)) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], file.c_str(), error_out ? error_out->message : "failed");
      if (error_out) g_error_free(error_out);
      return 1;
    }
  }
  return 0;
}
