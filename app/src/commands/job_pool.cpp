#include "commands/job_pool.hpp"

#include <system_error>

#include "vostel/thread_name.hpp"

namespace vostel_recorder_app_lib::commands {

JobPool::JobPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

JobPool::~JobPool() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
  }
  wake_.notify_all();
  for (auto& job : left) job.lost();
  for (auto& thread : threads_) thread.join();
}

std::size_t JobPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void JobPool::submit(std::function<void()> job, std::function<void()> lost) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    lost();
    return;
  }
  queue_.push_back({std::move(job), std::move(lost)});
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The queued job still runs once a busy thread frees up, or is lost if none exists.
      if (threads_.empty()) {
        Job orphan = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        orphan.lost();
        return;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void JobPool::work() {
  vostel::set_thread_name("divodovo-job");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.run();
    lock.lock();
  }
}

}  // namespace vostel_recorder_app_lib::commands
