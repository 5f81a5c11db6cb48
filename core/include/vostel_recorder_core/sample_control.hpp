#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel/wake.hpp"

// The loopback port through which sibling apps play band samples and the reference tone on the mixer's
// USB player.
namespace vostel_recorder_core::usb {
class Controller;
}

namespace vostel_recorder_core::sample_control {

using vostel::Result;

inline constexpr std::uint16_t default_port = 17776;
inline constexpr std::string_view protocol = "vostel-usb-sample-1";
// The band's sample folder at the top of the stick, and the reference tone the mixing app asks for.
inline constexpr std::string_view sample_folder = "VOSTEL-Samples";
inline constexpr std::string_view reference_file = "BRQ_REFERENTIE_-20dBFS.wav";
// The port is one per machine: a second Divodovo cannot start beside the first.
inline constexpr std::string_view port_in_use =
    "Lokale USB-samplepoort is al in gebruik; sluit de andere Divodovo";

// The answers to the last 128 requests, by id: a repeated request gets its answer again and nothing is
// done twice.
class Replies {
 public:
  static constexpr std::size_t capacity = 128;
  const vostel::json::Json* find(std::string_view id) const;
  void remember(std::string id, vostel::json::Json reply);

 private:
  std::deque<std::pair<std::string, vostel::json::Json>> replies_;
};

// "BRQ_" + six ASCII letters or digits + ".wav".
bool valid_file(std::string_view name);

// One datagram's answer, or nothing when the datagram gets no answer at all.
std::optional<vostel::json::Json> receive(std::string_view datagram, usb::Controller& controller,
                                          Replies& replies);

// Binds 127.0.0.1:port (never shared with another process) and starts "recorder-sample-link", which
// sleeps in its receive and answers until `stop` is signalled with `closing` set. Returns the bound port.
// The thread lets go of `held` only once its socket is closed, so that its owner can wait for the port.
Result<std::uint16_t> start(std::shared_ptr<usb::Controller> controller,
                            std::shared_ptr<std::atomic<bool>> closing,
                            std::shared_ptr<const vostel::Wake> stop, std::uint16_t port = default_port,
                            std::shared_ptr<const void> held = nullptr);

}  // namespace vostel_recorder_core::sample_control
