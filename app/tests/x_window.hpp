#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Xlib last in every includer: its macros (None, Bool, Status) would break the headers before it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vostel::testing {

// A top-level window as the X server sees it.
struct XWindowState {
  bool found = false;
  std::string title;
  int map_state = IsUnmapped;
  int width = 0, height = 0;
  long hint_flags = 0;
  int min_width = 0, min_height = 0;
  std::string wm_instance, wm_class;  // WM_CLASS
  Window id = 0;
};

// The first top-level window with this title; of this process only (by _NET_WM_PID) when one is given.
XWindowState read_window(Display* display, std::string_view title, pid_t owner = 0);

// The window's icons as the window manager reads them (_NET_WM_ICON): width, height, then that many
// pixels as 0xAARRGGBB, for each icon in turn; empty when it has none.
std::vector<unsigned long> read_icons(Display* display, Window window);

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
void send_close(Display* display, Window window);

}  // namespace vostel::testing
