// The gateway's transport status for the network member. Until the gateway client is in this library,
// the answer is the one it gives without an endpoint file.
#include "internal.hpp"

namespace vostel_network::diagnostics {

Json gateway_status() {
  return Json{{"available", false}, {"on_request", false}};
}

}  // namespace vostel_network::diagnostics
