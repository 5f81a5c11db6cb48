#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform.hpp"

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
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vostel::platform
