/*
 * Feeds scripted song messages to a Gate and checks after each one whether it counted and which
 * event number the gate then holds. The play helper turns a list of steps into calls to receive
 * with made-up times, so nothing sleeps or reads a real clock. State carries over from step to
 * step, and from one play call to the next on the same gate, so the order of the steps is part of
 * a scenario.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vostel_recorder_core/song.hpp"

namespace vostel_recorder_core {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::string session;
  std::uint64_t event;
  std::chrono::milliseconds at;
  bool counts;
  // The number can move on even when the step does not count, hence a field of its own.
  std::uint64_t gate_event_after;
};

void play(Gate& gate, const std::vector<Step>& steps, const char* label) {
  const auto start = Gate::Clock::time_point{} + 1h;
  for (const auto& step : steps) {
    Song song{"vostel-recorder-1", step.session, step.event, "t", 1, 0};
    EXPECT_EQ(gate.receive(song, start + step.at), step.counts)
        << label << ": " << step.session << " event " << step.event << " at " << step.at.count() << " ms";
    EXPECT_EQ(gate.event, step.gate_event_after) << label << ": event " << step.event;
  }
}

TEST(Gate, CountsOnlyRecentHigherEventsOfTheSameSession) {
  Gate gate;
  gate.follow = true;
  play(gate,
       {
           {"S", 5, 0ms, false, 5},     // arms the gate
           {"S", 6, 1000ms, true, 6},   // higher, recent
           {"S", 6, 2000ms, false, 6},  // not greater; refreshes the time
           {"S", 4, 2500ms, false, 6},  // older: gate left unchanged
           {"S", 7, 6600ms, false, 7},  // 4.6 s after the last update
           {"S", 8, 7000ms, true, 8},
       },
       "following");
}

TEST(Gate, OlderEventLeavesTheTimeUntouched) {
  Gate gate;
  gate.follow = true;
  // Event 6 comes 1 s after event 4 but 4 s after event 5. Had the older event refreshed the time,
  // 6 would have counted.
  play(gate, {{"S", 5, 0ms, false, 5}, {"S", 4, 3000ms, false, 5}, {"S", 6, 4000ms, false, 6}}, "older");
}

TEST(Gate, AnotherSessionOnlyArmsTheGate) {
  Gate gate;
  gate.follow = true;
  play(gate,
       {{"S", 5, 0ms, false, 5},
        {"T", 1, 100ms, false, 1},
        {"T", 2, 200ms, true, 2},
        {"S", 9, 300ms, false, 9}},
       "sessions");
}

TEST(Gate, WithoutFollowingNothingCountsButTheGateMovesOn) {
  Gate gate;
  play(gate,
       {
           {"S", 5, 0ms, false, 5},
           {"S", 6, 1000ms, false, 6},
           {"S", 6, 2000ms, false, 6},
           {"S", 4, 2500ms, false, 6},
           {"S", 7, 6600ms, false, 7},
           {"S", 8, 7000ms, false, 8},
       },
       "not following");
  // The gate still holds event 8 from 7000 ms, so event 9, half a second later, counts at once
  // without arming the gate again.
  gate.follow = true;
  play(gate, {{"S", 9, 7500ms, true, 9}}, "after switching on");
}

TEST(Gate, AClockThatStepsBackCountsAsRecent) {
  Gate gate;
  gate.follow = true;
  play(gate, {{"S", 1, 5000ms, false, 1}, {"S", 2, 4000ms, true, 2}}, "backwards");
}

}  // namespace
}  // namespace vostel_recorder_core
