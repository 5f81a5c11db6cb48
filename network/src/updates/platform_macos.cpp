/*
 * Moves a file with renamex_np, whose exclusive flag makes an existing target fail with EEXIST
 * instead of being replaced.
 */
#include <stdio.h>

#include <cerrno>

#include "platform.hpp"

namespace vostel_network::updates::platform {

Renamed rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return Renamed::done;
  return errno == EEXIST ? Renamed::target_exists : Renamed::failed;
}

}  // namespace vostel_network::updates::platform
