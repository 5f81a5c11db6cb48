/*
 * Passes actions from a sender to a receiver through a bounded queue that both ends keep alive by
 * shared ownership. A send is refused rather than made to wait for room, while a receive waits at
 * most the given time. One mutex guards both the list and the flag by which a departed receiver
 * makes later sends fail.
 */
#include "vostel_recorder_core/usb/action.hpp"

#include "vostel/lock.hpp"

namespace vostel_recorder_core::usb {

using vostel::lock;

std::pair<ActionQueue::Sender, ActionQueue::Receiver> ActionQueue::make() {
  auto queue = std::make_shared<ActionQueue>();
  return {Sender(queue), Receiver(queue)};
}

bool ActionQueue::Sender::try_send(Action action) const {
  {
    auto held = lock(queue_->mutex_);
    if (queue_->receiver_gone_ || queue_->actions_.size() >= capacity) return false;
    queue_->actions_.push_back(std::move(action));
  }
  // Notified after the mutex is released, so the woken receiver does not run straight into a held
  // lock.
  queue_->arrived_.notify_one();
  return true;
}

ActionQueue::Receiver::~Receiver() {
  if (!queue_) return;
  auto held = lock(queue_->mutex_);
  queue_->receiver_gone_ = true;
  queue_->actions_.clear();
}

ActionQueue::Receiver::Status ActionQueue::Receiver::receive(std::chrono::milliseconds wait,
                                                              std::optional<Action>& action) const {
  auto held = lock(queue_->mutex_);
  queue_->arrived_.wait_for(held, wait, [this] { return !queue_->actions_.empty(); });
  // Waiting actions are handed out first; senders_gone is reported only for an empty queue.
  if (!queue_->actions_.empty()) {
    action = std::move(queue_->actions_.front());
    queue_->actions_.pop_front();
    return Status::action;
  }
  // The controller holds the only sender for the life of the process; when nothing else holds the
  // queue, nobody can send any more.
  if (queue_.use_count() == 1) return Status::senders_gone;
  return Status::timeout;
}

}  // namespace vostel_recorder_core::usb
