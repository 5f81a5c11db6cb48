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

// The broadcast address ("192.168.1.255") of every IPv4 interface that is up and has one, each once;
// empty when the system cannot list its interfaces.
std::vector<std::string> ipv4_broadcasts();

}  // namespace vostel_recorder_core::platform
