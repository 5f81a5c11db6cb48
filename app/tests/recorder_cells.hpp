/*
 * Gives a test its own recorder, cells and folders. SetUp() makes the sibling folders, a test that
 * needs a live recorder calls start_recorder(), and TearDown() closes it before the members are
 * destroyed. The environment's paths are built from dir, so dir has to stay declared first.
 */
#pragma once

#include <filesystem>
#include <optional>

#include "commands/api.hpp"
#include "recorder_fixture.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_app_lib::testing {

// A real recorder on loopback in cells of the test's own, and a setlist folder of the test's own: no
// sibling app of this machine is ever reached or started.
class RecorderCells : public ::testing::Test {
 protected:
  vostel::testing::TempDir dir;
  vostel::testing::Environment environment{{"VOSTEL_SHOW_DATA", (dir / "setlist").string()},
                                           {"KORVANE_NATIVE_DATA", (dir / "korvane").string()},
                                           {"VOSTEL_RECORDER_DATA", (dir / "recorder").string()}};
  cells::Once<vostel_recorder_core::Divodovo> recorder;
  vostel::Guarded<std::optional<cells::Clock::time_point>> last_wake;
  // Is given pointers to the two cells above and, declared after them, is destroyed before them.
  ApiCells cells{&recorder, &last_wake};
  std::optional<vostel_recorder_core::Divodovo> started;

  void SetUp() override {
    std::filesystem::create_directories(dir / "setlist");
    std::filesystem::create_directories(dir / "korvane");
    vostel_network::companion::forget_failed_launches_for_tests();
  }

  void start_recorder() {
    auto made = vostel_recorder_core::Divodovo::start(dir / "recorder" / "settings.json",
                                                      vostel_recorder_core::testing::free_udp_port(),
                                                      vostel_recorder_core::testing::quiet_options());
    ASSERT_TRUE(made) << made.error();
    // Kept before the cell is filled, so TearDown() closes the recorder even when set() fails.
    started = *made;
    ASSERT_TRUE(recorder.set(*made));
  }

  void TearDown() override {
    if (started) vostel_recorder_core::testing::close_and_wait(*started);
  }

  std::optional<cells::Clock::time_point> woken() {
    auto held = last_wake.acquire();
    // nullopt stands for no wake yet as well as for a lock that could not be taken.
    return held ? **held : std::nullopt;
  }
};

}  // namespace vostel_recorder_app_lib::testing
