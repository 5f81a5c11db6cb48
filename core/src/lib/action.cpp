/*
 * Passes actions first in, first out between two ends that co-own one mutex-guarded queue;
 * receiving never waits for an action to arrive.
 */
#include "vostel_recorder_core/action.hpp"

#include "vostel/lock.hpp"

namespace vostel_recorder_core {

using vostel::lock;

std::pair<ActionQueue::Sender, ActionQueue::Receiver> ActionQueue::make() {
  auto queue = std::make_shared<ActionQueue>();
  return {Sender(queue), Receiver(queue)};
}

bool ActionQueue::Sender::send(Action action) const {
  auto held = lock(queue_->mutex_);
  if (queue_->receiver_gone_) return false;
  queue_->actions_.push_back(std::move(action));
  return true;
}

ActionQueue::Receiver::~Receiver() {
  // A moved-from receiver holds no queue; only the one still holding it turns later sends away and
  // drops what is left.
  if (!queue_) return;
  auto held = lock(queue_->mutex_);
  queue_->receiver_gone_ = true;
  queue_->actions_.clear();
}

std::optional<Action> ActionQueue::Receiver::try_receive() const {
  auto held = lock(queue_->mutex_);
  if (queue_->actions_.empty()) return std::nullopt;
  Action action = std::move(queue_->actions_.front());
  queue_->actions_.pop_front();
  return action;
}

}  // namespace vostel_recorder_core
