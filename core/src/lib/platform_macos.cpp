#include "platform.hpp"

namespace vostel_recorder_core::platform {

// `open` returns once the application is launched, hidden and in the background.
ProgramCall open_reaper() {
  return {{"/usr/bin/open", "-g", "-j", "-a", "/Applications/REAPER.app"}, vostel::process::Wait::until_exit};
}

}  // namespace vostel_recorder_core::platform
