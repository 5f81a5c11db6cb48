#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"

namespace vostel {

// A descriptor one thread waits on and others make readable, so that a sleeping loop wakes for what
// concerns it instead of on a timer: an eventfd on Linux, a pipe on macOS. Close-on-exec, non-blocking.
class Wake {
 public:
  static Result<Wake> open();
  // Opened for several threads: the one that waits and those that signal.
  static Result<std::shared_ptr<const Wake>> open_shared();

  // Never blocks; signals before the next clear count as one.
  void signal() const;
  // Takes back every signal so far.
  void clear() const;
  // Readable while signalled.
  int fd() const { return read_.get(); }

 private:
  Wake(FileDescriptor read, FileDescriptor write) : read_(std::move(read)), write_(std::move(write)) {}

  FileDescriptor read_;
  FileDescriptor write_;  // the pipe's other end; unused with an eventfd
};

// Waits until one of the descriptors is readable or the timeout passes (none: no limit); whether one
// was. Interrupted waits go on; a descriptor of -1 is left out.
bool wait_readable(std::initializer_list<int> fds, std::optional<std::chrono::milliseconds> timeout);

}  // namespace vostel
