#pragma once

namespace vostel_recorder_app_lib {

// Starts the app: the single instance first, then the description on the start-up thread, the shell, window
// `main` and the runtime. Returns only when the start was handed over to the running instance; otherwise
// the process ends inside, without destructors. A start that failed says why, on standard error and where a
// display is at hand in a dialog, and ends with a status other than 0.
void run_app();

// Flushes what was written and ends the process at once: no static destructor may race a running thread or
// remove "companion.json".
[[noreturn]] void end_process(int status);

}  // namespace vostel_recorder_app_lib
