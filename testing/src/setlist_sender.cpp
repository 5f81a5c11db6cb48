/*
 * Sends song choices as OSC datagrams over one loopback UDP socket and reads what comes back. A
 * choice goes from song_json through datagram to send. Replies are read from the sending socket,
 * so a peer that answers the source address reaches acknowledgement.
 */
#include "vostel_testing/setlist_sender.hpp"

#include <array>
#include <stdexcept>

#include "peer_io.hpp"
#include "vostel/json.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel::testing {
namespace {

net::UdpSocket bound(std::string_view address) {
  // Port 0 leaves the choice of a free port to the system; port() tells which one it became.
  auto socket = net::UdpSocket::bind(io::loopback(address, 0));
  if (!socket) throw std::runtime_error(socket.error());
  return std::move(*socket);
}

}  // namespace

SetlistSender::SetlistSender(std::string_view address) : socket_(bound(address)) {}

// One OSC codec for all the peers: the X32 peer's, which is not the recorder's.
std::string SetlistSender::osc_string(std::string_view text) {
  return X32Peer::osc_string(text);
}

std::string SetlistSender::datagram(std::string_view json) {
  return X32Peer::encode({"/vostel/recorder", {std::string(json)}});
}

std::string SetlistSender::song_json(std::string_view session, std::uint64_t event, std::string_view title,
                                     std::uint32_t index, std::uint32_t duration_s) {
  json::OrderedJson song;
  song["protocol"] = "vostel-recorder-1";
  song["session"] = session;
  song["event"] = event;
  song["title"] = title;
  song["index"] = index;
  song["duration_s"] = duration_s;
  return json::write_compact(song);
}

void SetlistSender::send(std::string_view bytes, std::uint16_t port, std::string_view address) {
  auto sent = socket_.send_to(bytes, io::loopback(address, port));
  if (!sent) throw std::runtime_error(sent.error());
}

void SetlistSender::choose(std::string_view session, std::uint64_t event, std::string_view title,
                           std::uint16_t port) {
  send(datagram(song_json(session, event, title)), port);
}

std::optional<std::string> SetlistSender::acknowledgement(std::chrono::milliseconds wait) {
  // A timeout that cannot be set, an expired wait and a failed receive all give nothing, so a
  // caller cannot tell them apart.
  if (!socket_.set_receive_timeout(wait)) return std::nullopt;
  std::array<char, 4096> buffer{};
  auto got = socket_.receive(buffer);
  if (!got) return std::nullopt;
  // Built with the received size, as the buffer is longer and zero-filled behind the datagram.
  return std::string(buffer.data(), got->size);
}

std::uint16_t SetlistSender::port() const {
  return socket_.local_endpoint()->port();
}

}  // namespace vostel::testing
