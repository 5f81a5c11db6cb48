#include "description/icon.hpp"

#include <cstddef>

namespace vostel_recorder_app_lib {

std::vector<unsigned char> draw_mark(int size) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  // Pixel centres in half pixels from the middle; the ring runs from 18/32 to 24/32 of the half width.
  const long long scale = 32LL * 32;
  const long long inner = 18LL * 18 * size * size;
  const long long outer = 24LL * 24 * size * size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const long long dx = 2 * x + 1 - size;
      const long long dy = 2 * y + 1 - size;
      const long long distance = (dx * dx + dy * dy) * scale;
      const bool ring = distance >= inner && distance <= outer;
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                                  static_cast<std::size_t>(x)) *
                                 4];
      p[0] = ring ? 0xF2 : 0x1E;
      p[1] = ring ? 0xB1 : 0x22;
      p[2] = ring ? 0x34 : 0x2B;
      p[3] = 0xFF;
    }
  }
  return pixels;
}

}  // namespace vostel_recorder_app_lib
