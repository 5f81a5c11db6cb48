#pragma once

namespace vostel_recorder_app_lib {

// Starts the app: the single instance first, then the description on the start-up thread, the shell, window
// `main` and the runtime. Returns only when start-up ends early with status 0 (an error of the single
// instance, or a hand-over to the running instance); otherwise the process ends inside, without destructors.
void run_app();

// Flushes what was written and ends the process at once: no static destructor may race a running thread or
// remove "companion.json".
[[noreturn]] void end_process(int status);

}  // namespace vostel_recorder_app_lib
