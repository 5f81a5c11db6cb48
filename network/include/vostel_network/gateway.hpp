#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel_network/http_client.hpp"

// The client side of the setlist app's local internet gateway: an HTTP proxy on loopback whose port and
// password the setlist app leaves in its data folder. Everything is read afresh on every call.
namespace vostel_network::gateway {

inline constexpr std::string_view endpoint_file = "gateway-client.json";
inline constexpr std::string_view unreachable_message = "Open Dovedovo om de internetbrug te vinden";

struct Endpoint {
  std::string proxy;     // "http://127.0.0.1:" and the port
  std::string password;  // 64 hexadecimal digits; never logged or shown
};

// Nothing for every failure: no HOME, no file, a file that breaks a rule.
std::optional<Endpoint> read_endpoint();

// The configuration with the gateway as proxy for https URLs once its probe answered, or unchanged.
http::Config configure_kind(http::Config config, bool oxli, bool direct_only);

// For diagnose reports: the gateway's own status body, or why there is none.
vostel::json::Json transport_status();

// The exact bytes of the probe request.
std::string probe_request(std::string_view password);

}  // namespace vostel_network::gateway
