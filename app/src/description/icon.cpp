/*
 * Draws the app's mark, a ring on a dark rounded square, at a requested size and returns it as
 * rows of RGBA bytes from the top down. Cairo paints into a surface of its own, whose pixels are
 * then converted one by one, because its colours are multiplied by alpha and packed into words. If
 * cairo cannot set up the drawing, the result has the same size but is fully transparent.
 */
#include "description/icon.hpp"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>

namespace vostel_recorder_app_lib {
namespace {

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

// Adds four quarter arcs, starting at the top right and running clockwise as y points down; cairo
// joins each arc to the next with a straight line, which makes the sides. The new sub-path keeps a
// line from an earlier point out of the shape.
void rounded_square(cairo_t* cairo, double size, double radius) {
  constexpr double quarter = std::numbers::pi / 2;
  cairo_new_sub_path(cairo);
  cairo_arc(cairo, size - radius, radius, radius, -quarter, 0);
  cairo_arc(cairo, size - radius, size - radius, radius, 0, quarter);
  cairo_arc(cairo, radius, size - radius, radius, quarter, 2 * quarter);
  cairo_arc(cairo, radius, radius, radius, 2 * quarter, 3 * quarter);
  cairo_close_path(cairo);
}

}  // namespace

std::vector<unsigned char> draw_mark(int size) {
  // The size must not be negative: converted to unsigned it would become a huge side.
  const auto side = static_cast<std::size_t>(size);
  std::vector<unsigned char> pixels(side * side * 4);
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  // Declared after the surface, so it is destroyed before it. A failed surface puts the context in
  // an error state too, so the one status test below covers both.
  std::unique_ptr<cairo_t, ContextDestroy> cairo(cairo_create(surface.get()));
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return pixels;  // all transparent

  // Drawn on a 1 x 1 square so that every size is the same picture; the corners stay transparent.
  cairo_scale(cairo.get(), size, size);
  rounded_square(cairo.get(), 1.0, 0.1875);
  cairo_set_source_rgb(cairo.get(), 0x1E / 255.0, 0x22 / 255.0, 0x2B / 255.0);
  cairo_fill(cairo.get());
  // The ring runs from 0.28 to 0.375 of the side from the middle.
  cairo_arc(cairo.get(), 0.5, 0.5, (0.28125 + 0.375) / 2, 0, 2 * std::numbers::pi);
  // The stroke spreads half its width to each side of the arc's radius. At 32 pixels the ring thus
  // runs from 9 to 12 pixels from the middle.
  cairo_set_line_width(cairo.get(), 0.375 - 0.28125);
  cairo_set_source_rgb(cairo.get(), 0xF2 / 255.0, 0xB1 / 255.0, 0x34 / 255.0);
  cairo_stroke(cairo.get());
  // Cairo may still hold back drawing, so it has to be flushed before the pixels are read
  // directly.
  cairo_surface_flush(surface.get());

  // Cairo keeps premultiplied native-endian ARGB words; the window and the icon files take straight RGBA.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows may be padded, so the source steps by stride while the result is packed at side * 4
  // bytes.
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word, data + y * stride + x * 4, 4);
      const unsigned alpha = word >> 24;
      unsigned char* p = &pixels[(y * side + x) * 4];
      for (int channel = 0; channel < 3; ++channel) {
        // Shifts of 16, 8 and 0 take red, green and blue out of the word, whatever the machine's
        // byte order.
        const unsigned premultiplied = (word >> (16 - 8 * channel)) & 0xFF;
        // Undoes the multiplication, with half of alpha added to round to nearest: 64 at alpha 128
        // gives (16320 + 64) / 128 = 128. Transparent pixels skip the division by zero.
        p[channel] = alpha == 0 ? 0 : static_cast<unsigned char>((premultiplied * 255 + alpha / 2) / alpha);
      }
      p[3] = static_cast<unsigned char>(alpha);
    }
  }
  return pixels;
}

}  // namespace vostel_recorder_app_lib
