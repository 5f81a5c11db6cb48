#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

// Unbounded queue from any thread to the recorder thread. Sending never blocks; it fails only once the
// receiving side is gone.
class ActionQueue {
 public:
  class Receiver;

  class Sender {
   public:
    bool send(Action action) const;

   private:
    friend class ActionQueue;
    explicit Sender(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ActionQueue> queue_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    std::optional<Action> try_receive() const;

   private:
    friend class ActionQueue;
    explicit Receiver(std::shared_ptr<ActionQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ActionQueue> queue_;
  };

  static std::pair<Sender, Receiver> make();

 private:
  std::mutex mutex_;
  std::deque<Action> actions_;
  bool receiver_gone_ = false;
};

}  // namespace vostel_recorder_core
