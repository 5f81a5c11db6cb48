#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vostel/udp_socket.hpp"
#include "vostel_recorder_core/song.hpp"

namespace vostel_recorder_core {

// The setlist app's song choices arrive here. The recorder thread drives it once per pass:
//   port.begin_pass();
//   while (auto choice = port.next(gate)) { hand it on; port.acknowledge(*choice); ... }
class TitlePort {
 public:
  static constexpr std::uint16_t default_port = 17768;
  static constexpr int datagrams_per_pass = 32;
  // The message names the usual port whatever port was asked for: it is what the band knows.
  static constexpr std::string_view in_use = "Titelpoort 17768 is al in gebruik; sluit de andere Divodovo";

  struct Choice {
    Song song;
    Gate::Clock::time_point arrived;
    bool counts = false;  // the gate's verdict
    vostel::net::Endpoint sender;
  };

  // Bound to 127.0.0.1 and switched to non-blocking (a failure to switch is ignored).
  static Result<TitlePort> bind(std::uint16_t port);

  void begin_pass() {
    budget_ = datagrams_per_pass;
    drained_ = false;
  }

  // The next decodable choice from a loopback sender, already passed through the gate. Foreign and
  // undecodable datagrams are dropped without a trace. Empty once nothing waits or the pass's budget
  // of datagrams is spent.
  std::optional<Choice> next(Gate& gate);

  std::uint16_t port() const;
  // Readable while datagrams wait.
  int fd() const { return socket_.fd(); }
  // This pass read until nothing waited; false when it stopped at its budget with more perhaps waiting.
  bool drained() const { return drained_; }

  // {"event","protocol","session"} back to the sender; a failure to send is ignored.
  void acknowledge(const Choice& choice) const;

 private:
  explicit TitlePort(vostel::net::UdpSocket socket) : socket_(std::move(socket)) {}

  vostel::net::UdpSocket socket_;
  int budget_ = 0;
  bool drained_ = false;
};

}  // namespace vostel_recorder_core
