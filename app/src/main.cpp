/*
 * Hands control to run_app() and, when that returns, ends with status 0.
 */
#include "run.hpp"

namespace vostel_recorder_app {

[[noreturn]] void main() {
  vostel_recorder_app_lib::run_app();
  vostel_recorder_app_lib::end_process(0);
}

}  // namespace vostel_recorder_app

int main() {
  vostel_recorder_app::main();
}
