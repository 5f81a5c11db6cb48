/*
 * Names the platform "mac", one of the values app records accept.
 */
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {

std::string_view platform() {
  return "mac";
}

}  // namespace vostel_network::diagnostics
