/*
 * Polls for a condition until a deadline, and finds this process's threads by name through /proc.
 */
#include "vostel_testing/wait.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace vostel::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last look, so that a change during the final sleep counts and a zero timeout still checks
  // once.
  return condition();
}

std::vector<std::filesystem::path> thread_tasks(std::string_view name) {
  std::vector<std::filesystem::path> tasks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    // The kernel keeps at most 15 characters of a thread's name, so a longer name matches nothing.
    if (seen == name) tasks.push_back(task.path());
  }
  return tasks;
}

std::size_t threads_named(std::string_view name) {
  return thread_tasks(name).size();
}

}  // namespace vostel::testing
