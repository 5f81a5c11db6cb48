#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vostel {

// Takes a mutex and returns its guard. C++ mutexes are never poisoned, so a holder that ended abnormally
// leaves nothing to take over: the next locker simply carries on with the data as it was left.
[[nodiscard]] inline std::unique_lock<std::mutex> lock(std::mutex& mutex) {
  return std::unique_lock(mutex);
}

// A value behind a mutex that remembers when a holder failed (its guard was destroyed during stack
// unwinding). Later lockers are refused so that the caller can report the busy state in its own words.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->failed_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(Guarded& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), unwinding_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Empty when a previous holder failed.
  std::optional<Guard> acquire() {
    Guard guard(*this);
    if (failed_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Empty when another thread holds it at this moment or a previous holder failed; never waits.
  std::optional<Guard> try_acquire() {
    Guard guard(*this, std::try_to_lock);
    if (!guard.lock_.owns_lock()) {
      guard.owner_ = nullptr;
      return std::nullopt;
    }
    if (failed_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // For tests that need a failed holder without throwing through a real one.
  void mark_failed() {
    std::lock_guard held(mutex_);
    failed_ = true;
  }

  // For tests that share a process-wide lock: a fresh value and no failed holder.
  void reset_for_tests(T value = {}) {
    std::lock_guard held(mutex_);
    failed_ = false;
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;
  T value_{};
};

}  // namespace vostel
