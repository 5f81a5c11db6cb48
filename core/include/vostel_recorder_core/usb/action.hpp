#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vostel/json.hpp"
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

  std::variant<Request, Song, Follow> value;
};

// The worker's queue: at most `capacity` actions, and a sender never waits. Only the worker receives.
class ActionQueue {
 public:
  static constexpr std::size_t capacity = 32;

  class Sender {
   public:
    // False when the queue is full or the worker has gone; the action is then dropped.
    bool try_send(Action action) const;

   private:
    friend class ActionQueue;
    explicit Sender(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ActionQueue> queue_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver();

    enum class Status { action, timeout, senders_gone };
    // Waits at most `wait` for the next action.
    Status receive(std::chrono::milliseconds wait, std::optional<Action>& action) const;

   private:
    friend class ActionQueue;
    explicit Receiver(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ActionQueue> queue_;
  };

  static std::pair<Sender, Receiver> make();

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Action> actions_;
  bool receiver_gone_ = false;
};

}  // namespace vostel_recorder_core::usb
