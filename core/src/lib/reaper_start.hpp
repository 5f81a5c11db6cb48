#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "vostel_recorder_core/launcher_client.hpp"
#include "vostel_recorder_core/view.hpp"

namespace vostel_recorder_core {

// Body of the short-lived thread behind "start_reaper": opens REAPER (here or through the Mac's launcher)
// and waits for its script to connect, telling the page how far it got.
void run_reaper_start(std::filesystem::path data_folder, std::string host, std::shared_ptr<SharedView> view,
                      std::shared_ptr<std::atomic<bool>> closing, launcher::Options options,
                      std::chrono::milliseconds wait);

}  // namespace vostel_recorder_core
