#pragma once

#include <string>

#include "runtime/cells.hpp"
#include "shell/shell.hpp"

namespace vostel_recorder_app_lib {

// The cells a recorder request reads: the process-wide ones, unless a test brings cells of its own.
struct ApiCells {
  cells::Once<vostel_recorder_core::Divodovo>* recorder = &cells::recorder();
  vostel::Guarded<std::optional<cells::Clock::time_point>>* last_wake = &cells::last_wake();
};

// A recorder request of the page: refreshes the last wake (not for the state poll), starts the setlist app
// before following is switched on, and keeps every refusal for diagnose reports. Blocks; runs as a job.
shell::Result<shell::Json> api(const std::string& path, shell::Json body, const ApiCells& cells = {});

}  // namespace vostel_recorder_app_lib
