#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/song.hpp"
#include "vostel_recorder_core/view.hpp"

// Where the recorder meets the mixer USB recorder. Every question the recorder asks of it goes through
// here, so the controller plugs in at one place. Until it is built in, `View::usb` stays empty and each
// answer is the one for a recorder without a controller. The caller holds the View's lock.
namespace vostel_recorder_core::usb_side {

// Record mode "usb": REAPER takes no part.
inline bool usb_only(const View&) { return false; }
// Record mode "reaper", or no controller at all.
inline bool reaper_only(const View& view) { return view.usb == nullptr; }
// USB following was switched off by the controller itself (for example after its queue overflowed).
inline bool follow_lost(const View&) { return false; }
inline bool active(const View&) { return false; }
inline vostel::json::Json state(const View&) { return nullptr; }

// Following switched on or off: the controller's follow flag and a follow action for its worker.
inline void follow(View&, bool) {}
// Every decoded song choice, whatever the recorder's own filter says.
inline void song(View&, const Song&, std::chrono::steady_clock::time_point) {}

// A `usb_` request (or the USB stop before a REAPER stop) handed to the controller; its refusal message.
inline vostel::Result<void> request(View&, std::string_view, const vostel::json::Json&) { return {}; }

// The shutdown, outside the View's lock: the worker stops its own session; waits at most 2.5 s.
inline void close(const std::shared_ptr<usb::Controller>&) {}

}  // namespace vostel_recorder_core::usb_side
