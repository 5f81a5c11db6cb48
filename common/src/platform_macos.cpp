#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform.hpp"
#include "vostel/wake.hpp"

namespace vostel::platform {

Result<void> full_flush(int fd) {
  // fsync alone leaves the data in the disk's write cache on macOS.
  if (::fcntl(fd, F_FULLFSYNC) != 0) return fail_errno();
  return {};
}

Result<void> flush_folder(int fd) {
  // The full flush reaches the storage device; a file system that does not offer it for a folder
  // still takes the plain one.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

void set_current_thread_name(std::string_view name) {
  std::string copy(name.substr(0, 63));
  (void)pthread_setname_np(copy.c_str());
}

}  // namespace vostel::platform

namespace vostel {

// No eventfd here: a pipe whose ends are both close-on-exec and non-blocking (no pipe2 either).
Result<Wake> Wake::open() {
  int ends[2];
  if (::pipe(ends) != 0) return fail_errno();
  FileDescriptor read(ends[0]);
  FileDescriptor write(ends[1]);
  for (int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
      return fail_errno();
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

}  // namespace vostel
