#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform.hpp"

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
