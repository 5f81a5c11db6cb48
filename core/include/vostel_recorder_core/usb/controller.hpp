#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel_network/sample_source.hpp"
#include "vostel_recorder_core/usb/action.hpp"
#include "vostel_recorder_core/usb/records.hpp"
#include "vostel_recorder_core/usb/shared.hpp"
#include "vostel_recorder_core/usb/view.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {

using vostel::Result;

// The thread-safe front of the mixer USB recorder: it hands `usb_` requests, song choices and follow
// changes to the worker thread and answers every call at once, never waiting for the mixer.
class Controller {
 public:
  // Loads the USB files and starts the worker thread with `worker` as its body (tests pass their own).
  static Result<std::shared_ptr<Controller>> start(const std::filesystem::path& data_folder,
                                                   MixerNetwork network = {}, WorkerBody worker = run_worker);

  // Queued, or why not. The outcome shows later in the state.
  Result<void> request(std::string_view name, const vostel::json::Json& body);
  // A song choice or a follow change; never refused, but a full queue drops it and switches USB
  // following off.
  void enqueue(Action action);
  // The USB state object with its four sample-source and sample-link keys.
  vostel::json::Json state();
  Mode mode();
  bool active();
  void sample_contact();
  // The store's answer: true when the choice became current, false when it was not newer.
  Result<bool> set_sample_source(const vostel::json::Json& value);

  // Sets the closing flag and wakes the worker, which ends its own session and stops.
  void close();
  // Closes: the worker has nobody left to work for.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  std::atomic<bool>& closing() { return shared_->closing; }
  std::atomic<bool>& finished() { return shared_->finished; }
  std::atomic<bool>& follow() { return shared_->follow; }

 private:
  Controller(std::shared_ptr<Shared> shared, ActionQueue::Sender sender)
      : shared_(std::move(shared)), sender_(std::move(sender)) {}

  std::shared_ptr<Shared> shared_;
  ActionQueue::Sender sender_;
};

}  // namespace vostel_recorder_core::usb
