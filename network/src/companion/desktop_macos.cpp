#include "desktop.hpp"

namespace vostel_network::companion::desktop {

// A Mac starts its bundles through "/usr/bin/open"; it has no desktop entries.
Started start_in_background(const std::string&, const std::string&, const std::string&) {
  return Started::not_installed;
}

}  // namespace vostel_network::companion::desktop
