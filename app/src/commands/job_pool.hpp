#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vostel_recorder_app_lib::commands {

// Which threads a job may use. The quick lane has threads of its own, so the 300 ms state poll and the
// page's recorder requests never wait behind jobs that wait on the network.
enum class Lane { quick, slow };

struct PoolLimits {
  std::size_t quick_threads = 16;
  std::size_t slow_threads = 256;
  // A thread without work for this long ends; the next job starts a new one.
  std::chrono::milliseconds idle = std::chrono::seconds(10);
};

// The background pool for blocking jobs: a thread per job in flight up to each lane's cap, so that a
// download or a 10 s wait for a sibling app holds up no other command until the cap is reached.
class JobPool {
 public:
  explicit JobPool(PoolLimits limits = {});
  ~JobPool();  // jobs still queued are lost; running ones are waited for
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs job on a thread of the lane; lost runs instead (on some thread) when the job never gets to run.
  void submit(std::function<void()> job, std::function<void()> lost, Lane lane = Lane::slow);

  // Threads alive in both lanes.
  std::size_t threads() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> lost;
  };
  struct Queue {
    std::size_t cap = 1;
    std::deque<Job> jobs;
    std::list<std::thread> threads;
    std::size_t idle = 0;
    std::condition_variable wake;
  };
  void work(Queue& queue, std::list<std::thread>::iterator self);
  void join_ended();

  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  Queue quick_;
  Queue slow_;
  // Threads that ended for idleness, joined by the next submit or the destructor.
  std::list<std::thread> ended_;
  bool stopping_ = false;
};

}  // namespace vostel_recorder_app_lib::commands
