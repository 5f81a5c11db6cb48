/*
 * Carries out the platform calls and Wake on Linux. signal() adds to an eventfd counter and
 * clear() reads it back to zero, both through the one descriptor.
 */
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform.hpp"
#include "vostel/wake.hpp"

namespace vostel::platform {

Result<void> full_flush(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

Result<void> flush_folder(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

void set_current_thread_name(std::string_view name) {
  // The kernel's limit is 16 bytes with the closing NUL; a longer name would be refused, not
  // shortened.
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vostel::platform

namespace vostel {

Result<Wake> Wake::open() {
  FileDescriptor counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!counter) return fail_errno();
  return Wake(std::move(counter), FileDescriptor());
}

void Wake::signal() const {
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and that one is readable already.
  (void)!::write(read_.get(), &one, sizeof one);
}

void Wake::clear() const {
  // One read takes the whole sum; at zero it fails at once, being non-blocking.
  std::uint64_t count = 0;
  (void)!::read(read_.get(), &count, sizeof count);
}

}  // namespace vostel
