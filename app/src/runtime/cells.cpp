/*
 * Creates each process-wide cell at its first use and returns that same object from then on. The
 * local statics are initialised once even when threads race for them, and since only a pointer is
 * static, no cell is destroyed at exit.
 */
#include "runtime/cells.hpp"

namespace vostel_recorder_app_lib::cells {

// Leaked: threads that outlive main may still read them while the process ends.
Once<shell::Shell*>& active_app() {
  static auto* cell = new Once<shell::Shell*>();
  return *cell;
}

Once<vostel_recorder_core::Divodovo>& recorder() {
  static auto* cell = new Once<vostel_recorder_core::Divodovo>();
  return *cell;
}

Once<vostel_network::companion::Server>& companion() {
  static auto* cell = new Once<vostel_network::companion::Server>();
  return *cell;
}

vostel::Guarded<char>& start_lock() {
  static auto* cell = new vostel::Guarded<char>();
  return *cell;
}

std::atomic<bool>& background_only() {
  static auto* cell = new std::atomic<bool>(false);
  return *cell;
}

vostel::Guarded<std::optional<Clock::time_point>>& last_wake() {
  static auto* cell = new vostel::Guarded<std::optional<Clock::time_point>>();
  return *cell;
}

void reset_for_tests() {
  active_app().reset_for_tests();
  recorder().reset_for_tests();
  companion().reset_for_tests();
  start_lock().reset_for_tests();
  // A plain atomic has no reset of its own, so it gets back the value it was created with.
  background_only() = false;
  last_wake().reset_for_tests();
}

}  // namespace vostel_recorder_app_lib::cells
