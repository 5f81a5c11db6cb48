/*
 * Runs one search for the recording Mac on its own thread and passes the outcome to the recorder
 * through a slot guarded by a mutex. The sender marks the channel when it is destroyed, so a poll
 * can tell a search that is still busy from one that ended without an answer. The wait between
 * automatic searches after failures is computed here too.
 */
#include "mac_search.hpp"

#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"

namespace vostel_recorder_core::mac_search {

using vostel::lock;

Channel::Sender::~Sender() {
  // A moved-from sender has no channel, so handing it to the thread does not mark the channel
  // closed.
  if (!channel_) return;
  auto held = lock(channel_->mutex_);
  channel_->sender_gone_ = true;
}

void Channel::Sender::send(Outcome outcome) {
  auto held = lock(channel_->mutex_);
  if (!channel_->outcome_) channel_->outcome_ = std::move(outcome);
}

Channel::Poll Channel::poll(std::optional<Outcome>& outcome) {
  auto held = lock(mutex_);
  // Looked at before sender_gone_, as the sender is often gone by the time its outcome is read.
  if (outcome_) {
    outcome = std::move(outcome_);
    // A moved-from optional still counts as filled; without the reset the next poll would say
    // ready again.
    outcome_.reset();
    return Poll::ready;
  }
  return sender_gone_ ? Poll::closed : Poll::waiting;
}

void run(Request request, Channel::Sender result) {
  vostel::set_thread_name("vostel-mac-discovery");
  if (request.chosen) {
    auto launcher = launcher::select(request.data_folder, *request.chosen, request.options);
    if (launcher) {
      result.send(launcher::Search{{std::move(*launcher)}, false});
    } else {
      result.send(launcher.error());
    }
    return;
  }
  const bool browse = request.explicit_search || !request.connected;
  auto search = launcher::find(request.data_folder, browse, request.options);
  if (search) {
    result.send(std::move(*search));
  } else {
    result.send(search.error());
  }
}

std::chrono::milliseconds backoff(std::uint32_t failures, const SearchSchedule& schedule) {
  // The cap on doublings also keeps the shift small. With a base of 5 s, one failure gives 10 s
  // and three or more give 40 s, unless backoff_cap is lower.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 3);
  return std::min(schedule.backoff_cap, schedule.backoff_base * (1 << doublings));
}

}  // namespace vostel_recorder_core::mac_search
