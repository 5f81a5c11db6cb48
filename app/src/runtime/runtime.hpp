#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/cells.hpp"
#include "shell/shell.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/divodovo.hpp"
#include "vostel_recorder_core/recorder_options.hpp"

namespace vostel_recorder_app_lib {

// Ends a background-only instance that nobody has woken for the idle limit and that has nothing running.
struct WatchdogOptions {
  std::chrono::milliseconds period{60000};
  std::chrono::milliseconds limit{std::chrono::hours(6)};
  std::function<cells::Clock::time_point()> now = [] { return cells::Clock::now(); };
  // Runs the watchdog on a thread of its own, or throws std::system_error as std::thread does when the
  // system has no thread to give; tests put a system out of threads here.
  std::function<void(std::function<void()>)> start = [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  };
};

struct RuntimeOptions {
  vostel_recorder_core::RecorderOptions recorder;
  WatchdogOptions watchdog;
};

inline constexpr std::uint16_t default_title_port = 17768;

// The title port from VOSTEL_RECORDER_PORT's value (nothing: unset): a whole decimal number up to 65535,
// with at most one "+" in front; anything else gives the default.
std::uint16_t title_port(std::optional<std::string_view> value);

// The options the app runs with: the stage defaults, and in the self-check mode only, a shorter watchdog
// period and idle limit from VOSTEL_QA_IDLE_PERIOD_MS and VOSTEL_QA_IDLE_LIMIT_MS.
RuntimeOptions runtime_options();

// How long the start waits for an instance that holds the lock but does not answer: 12 s, and in the
// self-check mode only, VOSTEL_QA_ENTRY_LIMIT_MS when it is set.
std::chrono::milliseconds entry_limit();

// The steps of the runtime's start whose failures may be a place's.
enum class StartStep { recorder, companion_server };

// A failed step's message: its error and, where a file or folder is at fault, ": " and that place. A port, a
// socket, a thread or a wake that failed names none.
std::string failure_message(StartStep step, const std::string& error, const std::filesystem::path& folder);

// Starts the recorder, the companion server, the setlist app's start and the idle watchdog, once per
// process; a later call answers the running recorder.
vostel::Result<vostel_recorder_core::Divodovo> runtime(const std::filesystem::path& data_folder);
vostel::Result<vostel_recorder_core::Divodovo> runtime(const std::filesystem::path& data_folder,
                                                       const RuntimeOptions& options);

// A start that failed, before its report waits: stops the companion server (its endpoint file goes with it)
// and closes the recorder, waiting a few seconds at most until its threads have let go of the title port and
// the sample-control port. The recorder stays in its cell, closed.
void stop_runtime();

// The watchdog's loop, on the calling thread; returns once it has stopped for good.
void watch_idle(std::weak_ptr<const vostel_recorder_core::Divodovo> recorder, WatchdogOptions options);

// The data folder: VOSTEL_RECORDER_DATA when it is set and valid UTF-8, else the app's default folder.
vostel::Result<std::filesystem::path> data_folder();

// The shell's setup hook: keeps the handle, starts the runtime and shows the window unless started in
// background.
vostel::Result<void> setup(shell::Shell& shell);

}  // namespace vostel_recorder_app_lib
