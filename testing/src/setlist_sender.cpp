#include "vostel_testing/setlist_sender.hpp"

#include <array>
#include <stdexcept>

#include "vostel/json.hpp"

namespace vostel::testing {
namespace {

net::UdpSocket bound(std::string_view address) {
  auto endpoint = net::Endpoint::ipv4(address, 0);
  if (!endpoint) throw std::runtime_error(endpoint.error());
  auto socket = net::UdpSocket::bind(*endpoint);
  if (!socket) throw std::runtime_error(socket.error());
  return std::move(*socket);
}

}  // namespace

SetlistSender::SetlistSender(std::string_view address) : socket_(bound(address)) {}

std::string SetlistSender::osc_string(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  while (bytes.size() % 4 != 0) bytes.push_back('\0');
  return bytes;
}

std::string SetlistSender::datagram(std::string_view json) {
  return osc_string("/vostel/recorder") + osc_string(",s") + osc_string(json);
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
  auto to = net::Endpoint::ipv4(address, port);
  if (!to) throw std::runtime_error(to.error());
  if (auto sent = socket_.send_to(bytes, *to); !sent) throw std::runtime_error(sent.error());
}

void SetlistSender::choose(std::string_view session, std::uint64_t event, std::string_view title, std::uint16_t port) {
  send(datagram(song_json(session, event, title)), port);
}

std::optional<std::string> SetlistSender::acknowledgement(std::chrono::milliseconds wait) {
  if (!socket_.set_receive_timeout(wait)) return std::nullopt;
  std::array<char, 4096> buffer{};
  auto got = socket_.receive(buffer);
  if (!got) return std::nullopt;
  return std::string(buffer.data(), got->size);
}

std::uint16_t SetlistSender::port() const { return socket_.local_endpoint()->port(); }

}  // namespace vostel::testing
