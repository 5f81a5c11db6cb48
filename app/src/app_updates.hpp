#pragma once

#include "shell/shell.hpp"

namespace vostel_recorder_app_lib::app_updates {

// The running version as the update panel reads it; no network and no files.
shell::Json app_update_info();

}  // namespace vostel_recorder_app_lib::app_updates
