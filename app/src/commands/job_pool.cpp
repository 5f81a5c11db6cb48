/*
 * Runs jobs on threads that are started on demand per lane, up to that lane's cap, and that leave
 * after a while without work. One mutex guards both queues, the idle counts, the thread handles
 * and the stopping flag, but jobs and lost callbacks run outside it. A thread cannot join itself,
 * so one that leaves moves its handle to ended_, where the next submit or the destructor joins it.
 */
#include "commands/job_pool.hpp"

#include <system_error>

#include "vostel/thread_name.hpp"

namespace vostel_recorder_app_lib::commands {

// A cap of zero is raised to one, as such a lane could never start a thread for its jobs.
JobPool::JobPool(PoolLimits limits) : idle_time_(limits.idle) {
  quick_.cap = limits.quick_threads == 0 ? 1 : limits.quick_threads;
  slow_.cap = limits.slow_threads == 0 ? 1 : limits.slow_threads;
}

JobPool::~JobPool() {
  std::deque<Job> left;
  std::list<std::thread> threads;
  {
    // Jobs and handles are taken out under the lock, the rest happens after it: running threads
    // need the mutex to finish, so joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Queue* queue : {&quick_, &slow_}) {
      for (auto& job : queue->jobs) left.push_back(std::move(job));
      queue->jobs.clear();
      threads.splice(threads.end(), queue->threads);
    }
    threads.splice(threads.end(), ended_);
  }
  quick_.wake.notify_all();
  slow_.wake.notify_all();
  for (auto& job : left) job.lost();
  for (auto& thread : threads) thread.join();
}

std::size_t JobPool::threads() const {
  std::lock_guard lock(mutex_);
  return quick_.threads.size() + slow_.threads.size();
}

void JobPool::join_ended() {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  // They have left their loop and hold no lock: each join returns at once.
  for (auto& thread : ended) thread.join();
}

void JobPool::submit(std::function<void()> job, std::function<void()> lost, Lane lane) {
  join_ended();
  Queue& queue = lane == Lane::quick ? quick_ : slow_;
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    lost();
    return;
  }
  queue.jobs.push_back({std::move(job), std::move(lost)});
  // Compares waiting threads with queued jobs, since a notified thread still counts as idle until
  // it wakes. With one idle thread, a first job starts none (1 < 1 fails), but a second one queued
  // before it wakes does (1 < 2).
  if (queue.idle < queue.jobs.size() && queue.threads.size() < queue.cap) {
    try {
      // The empty handle goes in first so that the thread can be given its own list position. The
      // new thread can't use it early: it waits for the mutex held here.
      queue.threads.emplace_back();
      const auto self = std::prev(queue.threads.end());
      *self = std::thread([this, &queue, self] { work(queue, self); });
    } catch (const std::system_error&) {
      queue.threads.pop_back();
      // The queued job still runs once a busy thread frees up, or is lost if none exists.
      if (queue.threads.empty()) {
        // The lock has been held since the push, so the last job is still the one just submitted.
        Job orphan = std::move(queue.jobs.back());
        queue.jobs.pop_back();
        lock.unlock();
        orphan.lost();
        return;
      }
    }
  }
  lock.unlock();
  queue.wake.notify_one();
}

void JobPool::work(Queue& queue, std::list<std::thread>::iterator self) {
  vostel::set_thread_name("divodovo-job");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++queue.idle;
    const bool woken =
        queue.wake.wait_for(lock, idle_time_, [&] { return stopping_ || !queue.jobs.empty(); });
    --queue.idle;
    // Comes before the idle exit because the destructor has by then moved the handles to its own
    // list, and self must no longer be spliced from queue.threads.
    if (stopping_ && queue.jobs.empty()) return;
    // wait_for returns the condition's value even on a timeout, so a job that arrives right at the
    // deadline is still run.
    if (!woken) {
      // Idle for the whole while: leave, handing this thread's handle over to be joined.
      ended_.splice(ended_.end(), queue.threads, self);
      return;
    }
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    lock.unlock();
    job.run();
    lock.lock();
  }
}

}  // namespace vostel_recorder_app_lib::commands
