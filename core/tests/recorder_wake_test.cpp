// The recorder's threads sleep until something concerns them. Every interval here is stretched to hours,
// so that whatever the tests see happen was woken by a request, a datagram or the close, never by a timer.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <string>

#include "recorder_fixture.hpp"

namespace vostel_recorder_core::testing {
namespace {

using Kind = ReaperPeer::RequestKind;
constexpr std::chrono::milliseconds hours = std::chrono::hours(3);

// The voluntary context switches so far of each thread of this process with the name.
std::map<std::string, long> switches(std::string_view name) {
  std::map<std::string, long> counts;
  for (const auto& task : vostel::testing::thread_tasks(name)) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) counts[task.filename()] = std::stol(line.substr(24));
    }
  }
  return counts;
}

class RecorderWakeTest : public RecorderTest {
 protected:
  RecorderOptions sleepy() const {
    RecorderOptions o = link();
    o.link.poll_interval = hours;
    o.link.idle_poll_interval = hours;
    o.link.heartbeat_interval = hours;
    o.link.confirmation_limit = hours;
    o.link.alive_window = hours;
    o.search.recheck = hours;
    o.suite_profile_interval = hours;
    o.mixer.retry_unit = hours;
    return o;
  }

  // Started and through its first pass, whose status poll is due at once; asleep from then on.
  void start_asleep(RecorderOptions o) {
    start(o);
    ASSERT_TRUE(reaper.wait_for_count(Kind::status, 1, 5s));
    ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; })) << state().dump();
  }

  // The USB worker's first search found no mixer; the next one is hours away.
  bool usb_search_failed() {
    return state_becomes(
        [](const Json& s) { return s["usb"]["searching"] == false && s["usb"]["status_error"] != ""; }, 15s);
  }
};

TEST_F(RecorderWakeTest, ARequestReachesReaperWithoutWaitingForAPass) {
  start_asleep(sleepy());
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(reaper.wait_for_commands(1, 5s));
  EXPECT_EQ((*reaper.requests(Kind::cmd)[0].record)["action"], "prepare_night");
}

TEST_F(RecorderWakeTest, ATitleDatagramReachesReaperWithoutWaitingForAPass) {
  start_asleep(sleepy());
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  setlist.choose("S", 1, "Eerste", title_port);
  ASSERT_TRUE(setlist.acknowledgement(5s));
  setlist.choose("S", 2, "Tweede", title_port);
  ASSERT_TRUE(setlist.acknowledgement(5s));
  ASSERT_TRUE(reaper.wait_for_commands(1, 5s));
  EXPECT_EQ((*reaper.requests(Kind::cmd)[0].record)["title"], "Tweede");
}

TEST_F(RecorderWakeTest, CloseEndsEveryThreadAtOnce) {
  start_asleep(sleepy());
  ASSERT_TRUE(usb_search_failed());
  recorder->close();
  for (const char* name : {"vostel-recorder", "recorder-usb", "recorder-sample", "vostel-suite-pr"}) {
    EXPECT_TRUE(eventually([name] { return vostel::testing::threads_named(name) == 0; }, 10s))
        << "the thread " << name << " still sleeps";
  }
}

// A flood is read 32 datagrams at a time with a pause in between; the pause here lasts hours.
TEST_F(RecorderWakeTest, AFloodIsReadAtMost32DatagramsPerPass) {
  std::promise<void> saving;
  std::promise<void> release;
  auto released = release.get_future().share();
  RecorderOptions o = sleepy();
  o.link.pass_sleep = hours;
  o.before_command_save = [&saving, released] {
    saving.set_value();
    released.wait();
  };
  start_asleep(o);
  // The recorder is held in the middle of a pass while the flood arrives.
  ASSERT_TRUE(api("prepare_night"));
  saving.get_future().wait();
  for (std::uint64_t event = 1; event <= 40; ++event) setlist.choose("S", event, "t", title_port);
  release.set_value();

  int acknowledged = 0;
  while (setlist.acknowledgement(acknowledged < 32 ? 5s : 300ms)) ++acknowledged;
  EXPECT_EQ(acknowledged, 32);
}

// Counted over a window with nothing due: each of these wakes only for what concerns it.
TEST_F(RecorderWakeTest, IdleThreadsDoNotWake) {
  start_asleep(sleepy());
  ASSERT_TRUE(usb_search_failed());
  const char* names[] = {"vostel-recorder", "recorder-usb", "recorder-sample", "vostel-suite-pr"};
  std::map<std::string, std::map<std::string, long>> before;
  for (const char* name : names) {
    before[name] = switches(name);
    ASSERT_EQ(before[name].size(), 1u) << name;
  }
  std::this_thread::sleep_for(1s);
  for (const char* name : names) {
    const auto after = switches(name);
    ASSERT_EQ(after.size(), 1u) << name;
    // Slack for a stray wake; a thread on a timer wakes 10 to 50 times a second.
    EXPECT_LE(after.begin()->second - before[name].begin()->second, 3) << name;
  }
}

}  // namespace
}  // namespace vostel_recorder_core::testing
