#pragma once

#include <filesystem>

#include "vostel/result.hpp"

namespace vostel_network::updates::platform {

enum class Renamed { done, target_exists, failed };

// Moves `from` to `to` only while nothing is at `to`; an entry that appeared there is never replaced.
Renamed rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vostel_network::updates::platform
