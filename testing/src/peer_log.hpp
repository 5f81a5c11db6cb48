#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "vostel/lock.hpp"

namespace vostel::testing {

// The lock every peer keeps its state behind, with the log of what arrived and the waiting on it. A peer's
// Impl derives from it and keeps its own state behind the same mutex.
template <class Entry>
struct PeerLog {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // the log grew, or the peer stops
  std::vector<Entry> log;
  bool stopping = false;

  // Under the lock.
  void append(Entry entry) {
    log.push_back(std::move(entry));
    changed.notify_all();
  }

  std::vector<Entry> entries() const {
    auto held = lock(mutex);
    return log;
  }

  template <class Keep>
  std::vector<Entry> entries(Keep keep) const {
    auto held = lock(mutex);
    std::vector<Entry> chosen;
    std::ranges::copy_if(log, std::back_inserter(chosen), keep);
    return chosen;
  }

  // The predicate runs under the lock; its last answer.
  bool wait_for(const std::function<bool(const std::vector<Entry>&)>& predicate,
                std::chrono::milliseconds timeout) const {
    auto held = lock(mutex);
    changed.wait_for(held, timeout, [&] { return stopping || predicate(log); });
    return predicate(log);
  }

  template <class Keep>
  bool wait_for_count(Keep keep, std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<Entry>& entries) {
          return static_cast<std::size_t>(std::ranges::count_if(entries, keep)) >= count;
        },
        timeout);
  }

  // Wakes every waiter for good.
  void stop() {
    {
      auto held = lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
};

// Keeps the log entries of one kind, for the HTTP peers' request logs.
inline auto of_kind(auto kind) {
  return [kind](const auto& entry) { return entry.kind == kind; };
}

}  // namespace vostel::testing
