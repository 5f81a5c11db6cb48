#include "commands/api.hpp"

#include <gtest/gtest.h>

#include <future>

#include "recorder_cells.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_testing/companion_peers.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using shell::Json;
using vostel::testing::SiblingApp;
namespace companion = vostel_network::companion;
namespace diagnostics = vostel_network::diagnostics;

constexpr std::string_view test_launch =
    "VOSTEL Dovedovo: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
    "gestart";

using Api = vostel_recorder_app_lib::testing::RecorderCells;

TEST_F(Api, AnswersStartingForEveryPathBeforeTheRecorderRunsAndKeepsOneLineForARun) {
  // Counted first, because other tests in the same process may have logged lines already.
  const std::size_t before = diagnostics::logs("recorder").size();
  for (const std::string path : {"state", "enable", "host", "state"}) {
    const auto answer = api(path, Json::object(), cells);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "Divodovo start nog") << path;
  }
  const auto lines = diagnostics::logs("recorder");
  // Four equal refusals add one line: from 3 lines the log goes to 4, not 7. The minimum covers a
  // log that is already full and drops an old line for the new one.
  ASSERT_EQ(lines.size(), std::min(before + 1, diagnostics::max_log_lines));
  EXPECT_EQ(lines.back(), "Divodovo start nog");
}

TEST_F(Api, OnlyRequestsOtherThanTheStatePollRefreshTheLastWake) {
  start_recorder();
  ASSERT_TRUE(api("state", Json::object(), cells));
  EXPECT_FALSE(woken());

  // A refused request refreshes it too: the wake comes before anything else.
  const auto before = cells::Clock::now();
  // Paths are case-sensitive, so "State" is an unknown command and not the poll.
  const auto refused = api("State", Json::object(), cells);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Onbekende Divodovo-opdracht");
  ASSERT_TRUE(woken());
  EXPECT_GE(*woken(), before);
  EXPECT_EQ(diagnostics::logs("recorder").back(), "Onbekende Divodovo-opdracht");

  const auto first = *woken();
  ASSERT_TRUE(api("launcher_find", Json::object(), cells));
  EXPECT_GT(*woken(), first);
}

TEST_F(Api, AFailedWakeLockRefusesEveryRequestButTheStatePoll) {
  start_recorder();
  last_wake.mark_failed();
  // "State" is refused as busy here, not as unknown: the wake record is checked before the path.
  for (const std::string path : {"enable", "host", "State", "usb_mode"}) {
    const auto answer = api(path, Json{{"enabled", true}}, cells);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "Divodovo bezet") << path;
  }
  EXPECT_EQ(diagnostics::logs("recorder").back(), "Divodovo bezet");
  const auto state = api("state", Json::object(), cells);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["enabled"], false);
}

TEST_F(Api, StartsTheSetlistAppOnlyWhenFollowingIsSwitchedOn) {
  start_recorder();
  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  struct Case {
    Json body;
    bool contacted;
    std::optional<std::string> refusal;
  };
  // Only a real boolean counts as the switch: the text "true", the number 1, an empty object and
  // null are all refused before the setlist app hears of them. Switching off succeeds without
  // contact as well.
  const Case cases[] = {
      {{{"enabled", "true"}}, false, "Schakelaar ontbreekt"},
      {{{"enabled", 1}}, false, "Schakelaar ontbreekt"},
      {Json::object(), false, "Schakelaar ontbreekt"},
      {nullptr, false, "Schakelaar ontbreekt"},
      {{{"enabled", false}}, false, std::nullopt},
      {{{"enabled", true}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so each one is judged by the calls it adds itself.
    const std::size_t calls = setlist.calls().size();
    const auto answer = api("enable", c.body, cells);
    EXPECT_EQ(setlist.calls().size(), calls + (c.contacted ? 1 : 0)) << c.body.dump();
    if (c.refusal) {
      ASSERT_FALSE(answer) << c.body.dump();
      EXPECT_EQ(answer.error(), *c.refusal);
    } else {
      ASSERT_TRUE(answer) << c.body.dump() << answer.error();
      EXPECT_EQ((*answer)["enabled"], c.body["enabled"]);
    }
  }
  EXPECT_EQ(setlist.calls().back().call, SiblingApp::Call::wake);
}

TEST_F(Api, ASetlistAppThatCannotStartLeavesFollowingOff) {
  start_recorder();
  // No sibling in the setlist folder, and a test environment never starts an installed app.
  const auto answer = api("enable", Json{{"enabled", true}}, cells);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), test_launch);
  EXPECT_EQ(diagnostics::logs("recorder").back(), test_launch);
  // The failed start came before the switch was stored, so the state still says off.
  EXPECT_EQ((*api("state", Json::object(), cells))["enabled"], false);
}

TEST_F(Api, TwoRequestsAtOnceBothGetTheirAnswer) {
  start_recorder();
  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  // The setlist app holds the first request; the state poll does not wait for it.
  setlist.hold();
  auto enabling = std::async(std::launch::async, [&] {
    return api("enable", Json{{"enabled", true}}, cells);
  });
  // Waits until the first request is held at the setlist app. Without this the poll could run
  // before it and prove nothing about two requests at once.
  ASSERT_TRUE(setlist.wait_for_calls(1, std::chrono::seconds(5)));
  const auto state = api("state", Json::object(), cells);
  ASSERT_TRUE(state) << state.error();
  // Still off while the setlist app has not answered: the switch changes only after that.
  EXPECT_EQ((*state)["enabled"], false);
  // Must come before the get, which would otherwise wait for a request that is still held.
  setlist.release();
  const auto enabled = enabling.get();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ((*enabled)["enabled"], true);
}

}  // namespace
