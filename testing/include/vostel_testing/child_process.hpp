#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vostel/file_descriptor.hpp"

namespace vostel::testing {

// A program started with posix_spawn (argument vector, this process's environment), its standard input
// and output on pipes. Killed and reaped when it goes, if it has not ended by then.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line the program wrote, without its line break; nothing within the time-out or at the end.
  std::optional<std::string> line(std::chrono::milliseconds timeout);
  // Closes the program's standard input.
  void close_input();
  // The exit status once it ended within the time-out (-1 when a signal ended it).
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FileDescriptor input_;
  FileDescriptor output_;
  std::string buffered_;
};

}  // namespace vostel::testing
