#pragma once

#include <string>

#include "vostel/result.hpp"

// Where the platform's own way of finding and starting an installed app lives; the rest of the library
// knows nothing of the desktop's libraries.
namespace vostel_network::companion::desktop {

enum class Started { started, not_installed, failed };

// Starts the installed app whose desktop entry is `entry` (for example "nl.vostel.setlist.desktop") in
// background: through the entry's action `action` when it has one, otherwise through its own command with
// `argument` appended. Returns once the program is started, without waiting for it.
Started start_in_background(const std::string& entry, const std::string& action, const std::string& argument);

}  // namespace vostel_network::companion::desktop
