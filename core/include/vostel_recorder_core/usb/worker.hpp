#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vostel_recorder_core/usb/action.hpp"
#include "vostel_recorder_core/usb/shared.hpp"
#include "vostel_recorder_core/usb/records.hpp"

namespace vostel_recorder_core::usb {

struct WorkerArguments {
  ActionQueue::Receiver actions;
  Settings settings;
  std::optional<Journal> journal;
  std::shared_ptr<Shared> shared;
  std::filesystem::path data_folder;
  MixerNetwork network;
};

// Body of the thread "recorder-usb", the only code that talks to the mixer. Sets the finished flag when
// it ends.
void run_worker(WorkerArguments arguments);

using WorkerBody = std::function<void(WorkerArguments)>;

}  // namespace vostel_recorder_core::usb
