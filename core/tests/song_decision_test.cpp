/*
 * Runs decide_song over a table of recorder states: with following off the answer is ignore
 * whatever the other flags say, and a following recorder refuses unless it is connected with
 * nothing busy, awaited or queued.
 */
#include "../src/lib/song_decision.hpp"

#include <gtest/gtest.h>

namespace vostel_recorder_core {
namespace {

TEST(SongDecision, OnlyAFreeConnectedFollowingRecorderStartsASong) {
  struct Case {
    const char* name;
    bool enabled, connected, busy, awaited, queued;
    SongDecision expected;
  };
  const Case cases[] = {
      {"ready", true, true, false, false, false, SongDecision::start},
      {"not following", false, true, false, false, false, SongDecision::ignore},
      {"not following, not connected", false, false, true, true, true, SongDecision::ignore},
      {"not connected", true, false, false, false, false, SongDecision::refuse},
      {"command awaited", true, true, true, true, false, SongDecision::refuse},
      {"command queued in this pass", true, true, true, false, true, SongDecision::refuse},
      {"page command set busy but is not picked up yet", true, true, true, false, false,
       SongDecision::refuse},
  };
  // A fresh View for each row keeps its other fields at their defaults, so rows differ only in the
  // five flags they set.
  for (const auto& c : cases) {
    View view;
    view.enabled = c.enabled;
    view.connected = c.connected;
    view.busy = c.busy;
    EXPECT_EQ(decide_song(view, c.awaited, c.queued), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vostel_recorder_core
