#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vostel/lock.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_recorder_core/divodovo.hpp"

namespace vostel_recorder_app_lib::shell {
class Shell;
}

// The process-wide cells that the setup, the page commands and the sibling callbacks share. Each lives
// until the process ends; only a failed start empties one.
namespace vostel_recorder_app_lib::cells {

// A cell that is set at most once and then only read, from any thread.
template <class T>
class Once {
 public:
  // False (and the value dropped) when the cell already holds one.
  bool set(T value) {
    std::lock_guard held(mutex_);
    if (value_) return false;
    value_ = std::make_shared<const T>(std::move(value));
    return true;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard held(mutex_);
    return value_;
  }
  // Empties the cell and hands over what it held, which ends with the last holder.
  std::shared_ptr<const T> take() {
    std::lock_guard held(mutex_);
    return std::exchange(value_, nullptr);
  }
  // For tests that run one after another in one process: the cell is empty again.
  void reset_for_tests() {
    std::shared_ptr<const T> dropped;
    {
      std::lock_guard held(mutex_);
      dropped.swap(value_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

using Clock = std::chrono::steady_clock;

// The window shell's handle; the shell is leaked, so the pointer stays valid to the end.
Once<shell::Shell*>& active_app();
// The running recorder.
Once<vostel_recorder_core::Divodovo>& recorder();
// Keeps the companion server running; dropped only by a failed start, so "companion.json" stays after the
// process ends.
Once<vostel_network::companion::Server>& companion();
// The runtime's start lock: the recorder, the server and the threads start at most once.
vostel::Guarded<char>& start_lock();
// The app was started in background and the user has not brought its window up yet.
std::atomic<bool>& background_only();
// The time of the last wake (the idle watchdog's reference); a failed holder makes later lockers refuse.
vostel::Guarded<std::optional<Clock::time_point>>& last_wake();

// For tests only: every cell as at the start of the process, so that the tests of one binary do not
// depend on their order. The recorder must be closed first; the companion server is stopped.
void reset_for_tests();

}  // namespace vostel_recorder_app_lib::cells
