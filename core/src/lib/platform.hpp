#pragma once

#include <string>
#include <vector>

#include "vostel/process.hpp"

// What the recorder asks of the operating system, in one place per platform.
namespace vostel_recorder_core::platform {

struct ProgramCall {
  std::vector<std::string> argv;
  vostel::process::Wait wait;
};

// How REAPER is opened when the recording Mac is this device.
ProgramCall open_reaper();

}  // namespace vostel_recorder_core::platform
