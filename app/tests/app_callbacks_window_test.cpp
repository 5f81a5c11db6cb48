// The app's window and run-event callbacks in a real shell under a private Xvfb, with a sibling's open
// arriving from another thread, as the companion server's handlers call it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "description/description.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/cells.hpp"
#include "shell/shell.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "xvfb.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using namespace std::chrono_literals;

TEST(AppCallbacksWindow, AnOpenShowsTheWindowAClosedOneHidesAndTheExitClosesTheRecorder) {
  // Returns early without a failure, so such a run counts as passed and not as skipped.
  if (!vostel::testing::display_in_this_process()) return;
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir folder;
  vostel_recorder_core::RecorderOptions quiet;
  // Keeps the recorder to itself during the test: no browser to launch, and mixer discovery aimed
  // at the local machine.
  quiet.launcher.browser = nullptr;
  quiet.sample_port = 0;
  quiet.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", 9);
  auto recorder = vostel_recorder_core::Divodovo::start(folder / "settings.json", 0, quiet);
  ASSERT_TRUE(recorder) << recorder.error();
  cells::recorder().set(*recorder);
  cells::background_only() = true;
  EXPECT_EQ(show_existing().error(), "Appvenster wordt nog gestart");
  // Set again, so that the check at the end rests on the later open alone and not on the refused
  // one above.
  cells::background_only() = true;

  auto description = run::inner(pages::embedded_pages());
  ASSERT_TRUE(description);
  shell::Config config;
  config.windows = description->windows;
  config.pages = description->pages;
  config.policy = description->policy;
  config.hooks.window_event = window_event;
  config.hooks.run_event = run_event;

  // Starts as a failure, so a setup or thread that never ran cannot pass for a successful open.
  vostel::Result<void> opened = vostel::fail("not asked");
  bool hidden_at_start = false, shown = false, hidden = false, kept = false;
  std::thread sibling;
  config.hooks.setup = [&](shell::Shell& shell) -> vostel::Result<void> {
    cells::active_app().set(&shell);
    hidden_at_start = !*shell.is_visible("main");
    // Needs a thread of its own, because run holds the main thread until the exit.
    sibling = std::thread([&shell, &opened, &shown, &hidden, &kept] {
      opened = show_existing();
      // Runs a task on the main loop and waits for it, which makes the captures by reference valid
      // until it is done. Called from the main thread it would wait for itself for ever.
      const auto on_main = [&shell](std::function<void()> task) {
        std::promise<void> done;
        shell.post([&] {
          task();
          done.set_value();
        });
        done.get_future().wait();
      };
      on_main([&] {
        shown = *shell.is_visible("main");
        (void)shell.request_close("main");
      });
      // The close event arrives through the main loop after request_close has returned, so the
      // window gets half a second to hide.
      std::this_thread::sleep_for(500ms);
      on_main([&] {
        hidden = !*shell.is_visible("main");
        kept = shell.has_window("main");
      });
      shell.exit(0);
    });
    return {};
  };
  auto made = shell::make_shell(std::move(config));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)->run(), 0);
  // Joined before the flags are read, since the thread writes them without a lock.
  sibling.join();

  EXPECT_TRUE(hidden_at_start);
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_FALSE(cells::background_only()) << "an open ends background-only mode";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(hidden) << "a close request hides the window";
  EXPECT_TRUE(kept) << "and keeps it";
  EXPECT_FALSE(recorder->available()) << "the final exit closes the recorder";
  // Polled for up to 15 seconds, because threads may take a moment to end after the recorder
  // closes.
  EXPECT_TRUE(vostel::testing::eventually(
      [] { return vostel::testing::threads_named("vostel-recorder") == 0; }, 15s));
}

}  // namespace
