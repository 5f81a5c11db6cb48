/*
 * Closes an owned descriptor at most once, leaving -1 behind.
 */
#include "vostel/file_descriptor.hpp"

#include <unistd.h>

namespace vostel {

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vostel
