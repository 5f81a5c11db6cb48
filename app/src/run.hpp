#pragma once

namespace vostel_recorder_app_lib {

// Starts the app: description on the start-up thread, the shell, window `main`, the page commands; the
// process's exit status.
int run_app();

}  // namespace vostel_recorder_app_lib
