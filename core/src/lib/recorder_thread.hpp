#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vostel_recorder_core/action.hpp"
#include "vostel_recorder_core/recorder_options.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_recorder_core/view.hpp"

namespace vostel_recorder_core {

struct RecorderArguments {
  std::filesystem::path settings_path;
  Settings settings;
  std::string session;  // the run session, made by the start so that a failing random source stops it
  std::uint16_t title_port;
  std::shared_ptr<SharedView> view;
  ActionQueue::Receiver actions;
  std::shared_ptr<std::atomic<bool>> closing;
  RecorderOptions options;
};

// The body of the thread "vostel-recorder": the only code that talks to REAPER. Returns once the
// closing flag is seen.
void run(RecorderArguments arguments);

}  // namespace vostel_recorder_core
