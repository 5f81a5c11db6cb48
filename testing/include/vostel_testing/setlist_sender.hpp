#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/udp_socket.hpp"

namespace vostel::testing {

// Plays the setlist app: sends title datagrams to a title port and reads the acknowledgements.
class SetlistSender {
 public:
  // Bound to an ephemeral port of the given loopback address.
  explicit SetlistSender(std::string_view address = "127.0.0.1");

  // An OSC string: the bytes, a zero byte, zero padding to a multiple of 4.
  static std::string osc_string(std::string_view text);
  // "/vostel/recorder" ",s" and the JSON text.
  static std::string datagram(std::string_view json);
  static std::string song_json(std::string_view session, std::uint64_t event, std::string_view title,
                               std::uint32_t index = 1, std::uint32_t duration_s = 180);

  void send(std::string_view bytes, std::uint16_t port, std::string_view address = "127.0.0.1");
  void choose(std::string_view session, std::uint64_t event, std::string_view title, std::uint16_t port);

  // The next acknowledgement, or nothing within the wait.
  std::optional<std::string> acknowledgement(
      std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

  std::uint16_t port() const;

 private:
  net::UdpSocket socket_;
};

}  // namespace vostel::testing
