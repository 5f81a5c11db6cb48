#include "app_updates.hpp"

namespace vostel_recorder_app_lib::app_updates {

shell::Json app_update_info() {
  return {{"app", "recorder"}, {"current", "0.1.24"}, {"platform", "mac"}, {"status", "idle"}};
}

}  // namespace vostel_recorder_app_lib::app_updates
