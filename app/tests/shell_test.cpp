#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

using vostel_recorder_app_lib::shell::ReloadBackoff;
using namespace std::chrono_literals;

TEST(ReloadBackoff, ReloadsAtOnceAndWaitsLongerForAPageThatKeepsEndingSoonAfter) {
  struct Step {
    std::chrono::milliseconds ended;  // since the start
    std::chrono::milliseconds delay;
  };
  const std::vector<Step> steps = {
      {0ms, 0ms},           // the first end: at once
      {1'000ms, 1'000ms},   // again 1 s after its reload
      {2'500ms, 2'000ms},   // 0.5 s after the reload at 2 s
      {5'000ms, 4'000ms},   // and so on, doubling
      {9'500ms, 8'000ms},   // reloaded at 17.5 s
      {60'000ms, 0ms},      // a page that held 42.5 s counts as new again
      {60'100ms, 1'000ms},  //
  };
  ReloadBackoff backoff;
  const auto start = ReloadBackoff::Clock::now();
  for (const auto& step : steps) {
    EXPECT_EQ(backoff.next(start + step.ended), step.delay) << step.ended.count();
  }
}

TEST(ReloadBackoff, NeverWaitsLongerThanAMinute) {
  ReloadBackoff backoff;
  auto now = ReloadBackoff::Clock::now();
  std::chrono::milliseconds delay{};
  for (int i = 0; i < 40; ++i) {
    delay = backoff.next(now);
    now += delay + 100ms;
    EXPECT_LE(delay, ReloadBackoff::longest);
  }
  EXPECT_EQ(delay, ReloadBackoff::longest);
}

}  // namespace
