#pragma once

#include <string>
#include <variant>

#include "vostel/queue.hpp"

namespace vostel_recorder_core {

// One request for the recorder thread.
struct Action {
  struct Enable {
    bool value;
  };
  struct Host {
    std::string address;
  };
  struct LauncherFind {};
  struct LauncherSelect {
    std::string address;
  };
  struct Command {
    std::string name;  // "prepare_night", "song_stop" or "close_night"
  };

  std::variant<Enable, Host, LauncherFind, LauncherSelect, Command> value;
};

// Unbounded: every request of the page reaches the recorder thread.
using ActionQueue = vostel::Queue<Action>;

}  // namespace vostel_recorder_core
