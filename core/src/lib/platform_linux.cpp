#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform.hpp"
#include "vostel_recorder_core/wake.hpp"

namespace vostel_recorder_core::platform {

// REAPER's Linux build is a program on the search path; it keeps running, so it is not waited for.
ProgramCall open_reaper() {
  return {{"reaper"}, vostel::process::Wait::no};
}

}  // namespace vostel_recorder_core::platform

namespace vostel_recorder_core {

vostel::Result<Wake> Wake::open() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return vostel::fail(std::error_code(errno, std::generic_category()).message());
  return Wake(vostel::FileDescriptor(fd), vostel::FileDescriptor());
}

void Wake::signal() const {
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and that one is readable already.
  (void)!::write(read_.get(), &one, sizeof one);
}

void Wake::clear() const {
  std::uint64_t count = 0;
  (void)!::read(read_.get(), &count, sizeof count);
}

}  // namespace vostel_recorder_core
