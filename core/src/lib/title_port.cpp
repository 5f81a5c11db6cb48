/*
 * Receives song choices over UDP on the loopback address and answers them. Each datagram is
 * decoded and passed through the caller's gate, and the result is handed back together with its
 * sender, so that an acknowledgement can go to the same place.
 */
#include "vostel_recorder_core/title_port.hpp"

#include <array>

namespace vostel_recorder_core {

namespace json = vostel::json;

Result<TitlePort> TitlePort::bind(std::uint16_t port) {
  auto local = vostel::net::Endpoint::ipv4("127.0.0.1", port);
  if (!local) return vostel::fail(std::string(in_use));
  auto socket = vostel::net::UdpSocket::bind(*local);
  if (!socket) return vostel::fail(std::string(in_use));
  (void)socket->set_nonblocking(true);
  return TitlePort(std::move(*socket));
}

std::optional<TitlePort::Choice> TitlePort::next(Gate& gate) {
  // One byte more than the largest datagram, so that an oversized one shows as such.
  std::array<char, 2049> buffer{};
  while (budget_ > 0) {
    // Spent on discarded datagrams too, so a stream of invalid ones cannot keep the caller in this
    // loop. Running out of budget leaves drained_ as it was; only a receive that yields nothing
    // sets it.
    --budget_;
    auto datagram = socket_.receive(buffer);
    if (!datagram) {
      budget_ = 0;
      drained_ = true;
      return std::nullopt;
    }
    if (!datagram->sender.is_loopback()) continue;
    auto song = Song::decode(std::string_view(buffer.data(), datagram->size));
    if (!song) continue;
    const auto now = Gate::Clock::now();
    const bool counts = gate.receive(*song, now);
    return Choice{std::move(*song), now, counts, datagram->sender};
  }
  return std::nullopt;
}

std::uint16_t TitlePort::port() const {
  auto local = socket_.local_endpoint();
  // Zero means that the local endpoint could not be read.
  return local ? local->port() : 0;
}

void TitlePort::acknowledge(const Choice& choice) const {
  json::OrderedJson ack;
  ack["event"] = choice.song.event;
  ack["protocol"] = song_protocol;
  ack["session"] = choice.song.session;
  (void)socket_.send_to(json::write_compact(ack), choice.sender);
}

}  // namespace vostel_recorder_core
