/*
 * Moves a file with one renameat2 call, so the kernel checks the target and renames in one step
 * with no gap.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform.hpp"

namespace vostel_network::updates::platform {

Renamed rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Renamed::done;
  return errno == EEXIST ? Renamed::target_exists : Renamed::failed;
}

}  // namespace vostel_network::updates::platform
