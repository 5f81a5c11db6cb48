#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vostel {

// A queue from any number of threads to one receiving thread. Sending never waits: it fails when the
// queue is full (a capacity of 0 means no limit) or the receiver has gone.
template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    std::size_t capacity = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    bool send(T item) const {
      {
        std::lock_guard held(state_->mutex);
        if (state_->receiver_gone || (state_->capacity != 0 && state_->items.size() >= state_->capacity)) {
          return false;
        }
        state_->items.push_back(std::move(item));
      }
      state_->arrived.notify_one();
      return true;
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard held(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }

    std::optional<T> try_receive() const { return receive(std::chrono::milliseconds(0)); }

    // Waits at most `wait` for the next item.
    std::optional<T> receive(std::chrono::milliseconds wait) const {
      std::unique_lock held(state_->mutex);
      state_->arrived.wait_for(held, wait, [this] { return !state_->items.empty(); });
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

    // Every sender is gone: nothing can arrive any more.
    bool senders_gone() const { return state_.use_count() == 1; }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vostel
