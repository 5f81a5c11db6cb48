#include "platform.hpp"

namespace vostel_recorder_core::platform {

// REAPER's Linux build is a program on the search path; it keeps running, so it is not waited for.
ProgramCall open_reaper() {
  return {{"reaper"}, vostel::process::Wait::no};
}

}  // namespace vostel_recorder_core::platform
