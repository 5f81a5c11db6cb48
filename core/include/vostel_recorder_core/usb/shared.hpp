#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vostel/udp_socket.hpp"
#include "vostel_network/sample_source.hpp"
#include "vostel_recorder_core/usb/view.hpp"

namespace vostel_recorder_core::usb {

namespace sample_source = vostel_network::sample_source;

// Where the worker finds mixers. Tests point all three at loopback.
struct MixerNetwork {
  std::uint16_t port = 10023;
  vostel::net::Endpoint discovery_target = *vostel::net::Endpoint::ipv4("255.255.255.255", 10023);
  // Further broadcast addresses a search asks, on the target's port. Unset: those of the system's
  // interfaces, read at each search through the limited broadcast, as a cable may come in at any time.
  std::optional<std::vector<std::string>> interface_broadcasts;
  // A failed search is tried again after 2, 4, 8, 16 and then 30 times this. Tests stretch it.
  std::chrono::milliseconds retry_unit{1000};
};

// What the controller and its worker share for the life of the process.
struct Shared {
  std::mutex view_mutex;
  View view;
  // A queued `usb_` request the worker has not finished yet (under view_mutex). The state's `busy` also
  // shows the worker's own work; this mark keeps that work from clearing `busy` under a queued request.
  bool request_pending = false;
  std::mutex store_mutex;
  sample_source::Store store;
  std::mutex contact_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_contact;
  std::atomic<bool> closing = false;
  std::atomic<bool> finished = false;
  std::atomic<bool> follow = false;
};

}  // namespace vostel_recorder_core::usb
