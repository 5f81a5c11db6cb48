#pragma once

#include <chrono>
#include <functional>

#include "vostel_recorder_core/launcher_client.hpp"
#include "vostel_recorder_core/reaper_link.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/usb/controller.hpp"

namespace vostel_recorder_core {

// When the recorder looks for the recording Mac by itself. Tests shrink these.
struct SearchSchedule {
  std::chrono::milliseconds recheck{30000};  // when a due search could not start
  std::chrono::milliseconds after_verified{60000};
  std::chrono::milliseconds backoff_base{5000};  // doubled once per failure, at most three times
  std::chrono::milliseconds backoff_cap{30000};
};

// Everything the recorder reaches the world through, with the values it runs with on stage.
struct RecorderOptions {
  LinkSettings link;
  launcher::Options launcher;
  SearchSchedule search;
  std::chrono::milliseconds reaper_start_wait{30000};  // for the script to connect after REAPER opened
  usb::MixerNetwork mixer;
  std::chrono::milliseconds suite_profile_interval{30000};
  std::uint16_t sample_port = sample_control::default_port;
  // Tests only: runs on the recorder thread just before the settings are saved for a command, so a test
  // can hold that save and show what the page may do meanwhile. Empty on stage.
  std::function<void()> before_command_save;
  // Tests only: runs on the recorder thread each pass once it has taken the queued actions and before it
  // decides anything of its own, so a test can press between the two. Empty on stage.
  std::function<void()> after_actions;
};

}  // namespace vostel_recorder_core
