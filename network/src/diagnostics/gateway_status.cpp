// The gateway's transport status for the network member.
#include "internal.hpp"
#include "vostel_network/gateway.hpp"

namespace vostel_network::diagnostics {

Json gateway_status() {
  return gateway::transport_status();
}

}  // namespace vostel_network::diagnostics
