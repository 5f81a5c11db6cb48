#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vostel_recorder_app_lib::commands {

// The background pool for blocking jobs. It grows with demand, up to a generous cap, so that a download or a
// 10 s wait for a sibling app never holds up the 300 ms state poll; idle threads wait for the next job.
class JobPool {
 public:
  explicit JobPool(std::size_t max_threads = 64);
  ~JobPool();  // jobs still queued are lost; running ones are waited for
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Runs job on a pool thread; lost runs instead (on some thread) when the job never gets to run.
  void submit(std::function<void()> job, std::function<void()> lost);

  std::size_t threads() const;

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> lost;
  };
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vostel_recorder_app_lib::commands
