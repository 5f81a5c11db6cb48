#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vostel/wake.hpp"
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
  // Signalled by `api` after it queued an action.
  std::shared_ptr<const vostel::Wake> requests;
  // Signalled once the closing flag is set, and left readable.
  std::shared_ptr<const vostel::Wake> stop;
  // Let go of once the thread has ended and the title port is closed.
  std::shared_ptr<const void> held = nullptr;
};

// The body of the thread "vostel-recorder": the only code that talks to REAPER. Between passes it sleeps
// until a request, a song choice or the close comes in, or until its next poll, heartbeat or limit is due.
// Returns once the closing flag is seen.
void run(RecorderArguments arguments);

}  // namespace vostel_recorder_core
