#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vostel/json.hpp"
#include "vostel_recorder_core/song.hpp"

namespace vostel_recorder_core {

namespace usb {
class Controller;  // the mixer USB recorder; absent until it is built in
}

// The recorder's shared state. Every member but `usb` is a key of the state object.
struct View {
  bool enabled = false;
  bool busy = false;
  bool starting_reaper = false;
  std::string start_notice;
  bool uncertain = false;
  bool connected = false;
  bool reaper_closed = false;
  std::string host;
  std::optional<Song> song;
  vostel::json::Json remote = nullptr;
  std::string error;
  std::string network_error;
  std::string local_error;
  vostel::json::Json launcher = vostel::json::Json::object();
  vostel::json::Json suite_profile = nullptr;
  std::string suite_profile_error;
  std::shared_ptr<usb::Controller> usb;
};

// The View behind its one mutex, shared by the handle and the threads that change it.
struct SharedView {
  std::mutex mutex;
  View view;
};

// The 17-key state object; the caller holds the View's lock.
vostel::json::Json state_object(const View& view);

}  // namespace vostel_recorder_core
