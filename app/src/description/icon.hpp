#pragma once

#include <vector>

namespace vostel_recorder_app_lib {

// The app's mark, a dark rounded square with a light ring, anti-aliased on a transparent ground, at `size` x
// `size` pixels, 8-bit RGBA row by row (not premultiplied). The window draws it at 32 when it starts; the
// installed icons are the same drawing at their sizes.
std::vector<unsigned char> draw_mark(int size);

}  // namespace vostel_recorder_app_lib
