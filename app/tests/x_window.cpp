/*
 * Reads and closes windows through plain Xlib calls, so that tests can check what the X server
 * holds. A window is found by title among the root's children, optionally narrowed by the process
 * id it declares, and its id then serves to read its icons or ask it to close. Memory that Xlib
 * hands out is copied into standard types and freed here, so callers own nothing of Xlib's.
 */
#include "x_window.hpp"

#include <X11/Xatom.h>

namespace vostel::testing {
namespace {

// The process that made the window, as it says itself; 0 when it does not.
pid_t window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  // Xlib stores each 32-bit item in a long, so the data is read as unsigned long although the
  // property's format is 32.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace

// Only direct children of the root are searched, so a window that a window manager has put inside
// a frame is not found. When nothing matches or the query fails, the result keeps its defaults
// with found false.
XWindowState read_window(Display* display, std::string_view title, pid_t owner) {
  XWindowState state;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return state;
  for (unsigned i = 0; i < count && !state.found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name && (owner == 0 || window_pid(display, children[i]) == owner)) {
        state.found = true;
        state.id = children[i];
        state.title = name;
        XWindowAttributes attributes;
        XGetWindowAttributes(display, children[i], &attributes);
        state.map_state = attributes.map_state;
        state.width = attributes.width;
        state.height = attributes.height;
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, children[i], &hints, &supplied)) {
          state.hint_flags = hints.flags;
          state.min_width = hints.min_width;
          state.min_height = hints.min_height;
        }
        XClassHint class_hint{};
        if (XGetClassHint(display, children[i], &class_hint)) {
          if (class_hint.res_name) state.wm_instance = class_hint.res_name;
          if (class_hint.res_class) state.wm_class = class_hint.res_class;
          XFree(class_hint.res_name);
          XFree(class_hint.res_class);
        }
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return state;
}

std::vector<unsigned long> read_icons(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> icons;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items over as longs, sign-extended on 64-bit machines.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // On a 64-bit machine an opaque black pixel arrives as 0xffffffffff000000, and the mask brings
    // it back to 0xff000000.
    for (unsigned long i = 0; i < count; ++i) icons.push_back(items[i] & 0xffffffffUL);
  }
  if (data) XFree(data);
  return icons;
}

void send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the server sends the event to the client that created the window. The flush
  // is needed because the request could otherwise wait in Xlib's buffer.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace vostel::testing
