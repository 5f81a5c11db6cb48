#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "vostel/json.hpp"
#include "vostel/queue.hpp"
#include "vostel_recorder_core/song.hpp"

namespace vostel_recorder_core::usb {

// What the controller hands the USB worker.
struct Action {
  struct Request {
    std::string name;
    vostel::json::Json body;
  };
  struct Song {
    vostel_recorder_core::Song song;
    std::chrono::steady_clock::time_point arrived;
  };
  struct Follow {
    bool on;
  };
  // Nothing to do: wakes the worker to see the closing flag.
  struct Close {};

  std::variant<Request, Song, Follow, Close> value;
};

// The worker's queue holds at most this many actions; a sender never waits for room.
inline constexpr std::size_t queue_capacity = 32;
using ActionQueue = vostel::Queue<Action>;

}  // namespace vostel_recorder_core::usb
