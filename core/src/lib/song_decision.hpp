#pragma once

#include "usb_side.hpp"
#include "vostel_recorder_core/view.hpp"

namespace vostel_recorder_core {

// What becomes of a song choice that the recorder's gate counted as new.
enum class SongDecision {
  ignore,  // not following, or REAPER takes no part
  refuse,  // REAPER cannot take it now; the user is told to choose again
  start,   // a "song_start" goes out in this pass
};

// The caller holds the View's lock. A page command that is queued or awaited (`busy`) is never pushed
// aside by a song start: it would otherwise be dropped in the next pass without a word.
inline SongDecision decide_song(const View& view, bool command_awaited, bool command_queued) {
  if (!view.enabled || usb_side::usb_only(view)) return SongDecision::ignore;
  if (command_awaited || command_queued || !view.connected || view.busy) return SongDecision::refuse;
  return SongDecision::start;
}

}  // namespace vostel_recorder_core
