#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/song.hpp"
#include "vostel_recorder_core/usb/controller.hpp"
#include "vostel_recorder_core/view.hpp"

// Where the recorder meets the mixer USB recorder: every question the recorder asks of it goes through
// here. The caller holds the View's lock (the controller's own locks may be taken under it, never the
// other way round).
namespace vostel_recorder_core::usb_side {

// Record mode "usb": REAPER takes no part.
inline bool usb_only(const View& view) {
  return view.usb && view.usb->mode() == usb::Mode::usb;
}
// Record mode "reaper", or no controller at all.
inline bool reaper_only(const View& view) {
  return !view.usb || view.usb->mode() == usb::Mode::reaper;
}
// USB following was switched off by the controller itself (for example after its queue overflowed).
inline bool follow_lost(const View& view) {
  return view.usb && !view.usb->follow().load();
}
inline bool active(const View& view) {
  return view.usb && view.usb->active();
}
inline vostel::json::Json state(const View& view) {
  return view.usb ? view.usb->state() : vostel::json::Json(nullptr);
}

// The one place that switches following for REAPER (`enabled`) and the USB side together: the controller's
// follow flag first, then the change for its worker. Every writer calls it under the View's lock, so
// whichever took the lock last holds on both sides; the recorder thread's own gate only reads `enabled`
// afterwards.
inline void switch_following(View& view, bool on) {
  view.enabled = on;
  if (!view.usb) return;
  view.usb->follow() = on;
  view.usb->enqueue(usb::Action{usb::Action::Follow{on}});
}

// Every decoded song choice, whatever the recorder's own filter says.
inline void song(View& view, const Song& choice, std::chrono::steady_clock::time_point arrived) {
  if (view.usb) view.usb->enqueue(usb::Action{usb::Action::Song{choice, arrived}});
}

// A `usb_` request (or the USB stop before a REAPER stop) handed to the controller; its refusal message.
inline vostel::Result<void> request(View& view, std::string_view name, const vostel::json::Json& body) {
  return view.usb->request(name, body);
}

// The shutdown, outside the View's lock: the worker ends its own session; waited for at most 2.5 s.
inline void close(const std::shared_ptr<usb::Controller>& controller) {
  if (!controller) return;
  controller->follow() = false;
  controller->close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (!controller->finished().load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vostel_recorder_core::usb_side
