#pragma once

#include <string_view>

#include "vostel/result.hpp"

// The few calls whose form differs between operating systems.
namespace vostel::platform {

// Puts the file's content on the storage device, not just in the kernel's cache.
Result<void> full_flush(int fd);
// The same for a folder opened for reading: its entries, so that a rename in it survives a power cut.
Result<void> flush_folder(int fd);

void set_current_thread_name(std::string_view name);

}  // namespace vostel::platform
