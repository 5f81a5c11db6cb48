#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform.hpp"
#include "vostel_recorder_core/wake.hpp"

namespace vostel_recorder_core::platform {

// `open` returns once the application is launched, hidden and in the background.
ProgramCall open_reaper() {
  return {{"/usr/bin/open", "-g", "-j", "-a", "/Applications/REAPER.app"}, vostel::process::Wait::until_exit};
}

}  // namespace vostel_recorder_core::platform

namespace vostel_recorder_core {

// No eventfd here: a pipe whose ends are both close-on-exec and non-blocking (no pipe2 either).
vostel::Result<Wake> Wake::open() {
  int ends[2];
  if (::pipe(ends) != 0) return vostel::fail(std::error_code(errno, std::generic_category()).message());
  vostel::FileDescriptor read(ends[0]);
  vostel::FileDescriptor write(ends[1]);
  for (int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return vostel::fail(std::error_code(errno, std::generic_category()).message());
    }
  }
  return Wake(std::move(read), std::move(write));
}

void Wake::signal() const {
  const char one = 1;
  // A full pipe is readable already.
  (void)!::write(write_.get(), &one, 1);
}

void Wake::clear() const {
  char drained[64];
  while (::read(read_.get(), drained, sizeof drained) > 0) {
  }
}

}  // namespace vostel_recorder_core
