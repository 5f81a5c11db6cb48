#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::testing {

// One run of the app binary. Its environment is the test's variables over the test's own, without any of the
// suite's variables the test did not set, so nothing of the machine's suite apps leaks in. Standard output is
// dropped and standard error goes to a file.
class AppProcess {
 public:
  AppProcess(const std::map<std::string, std::string>& variables, const std::filesystem::path& errors,
             std::vector<std::string> arguments = {});
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;
  // Kills a process that is still running.
  ~AppProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const;

  // The exit status once the process ended within the time-out; -1 when a signal ended it.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string errors() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path errors_;
  std::optional<int> status_;
};

// The names (as the kernel keeps them, at most 15 bytes) of the running children of a process.
std::vector<std::string> child_names(pid_t parent);
// The first running child of a process with this name, or -1.
pid_t child_named(pid_t parent, std::string_view name);

// The names (at most 15 bytes) of a running process's threads.
std::vector<std::string> thread_names(pid_t process);

// A key's value in the main group of a desktop entry; empty when it has none.
std::string desktop_entry_value(const std::string& entry, std::string_view key);

// The self-check's result file once it holds whole JSON; nothing while it is missing or still being written.
std::optional<nlohmann::json> read_qa_result(const std::filesystem::path& path);

// True inside a private network namespace (only lo): where the tests may take fixed ports and nothing can
// leave the machine.
bool only_loopback();

}  // namespace vostel::testing
