#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::testing {

// Plays the setlist app's internet gateway on loopback: answers the status probe with scripted bytes and
// tunnels CONNECT requests to loopback targets, logging every probe and every CONNECT head as it arrived.
// Safe to call from any thread while it runs.
class GatewayPeer {
 public:
  struct Connect {
    std::string line;  // "CONNECT host:port HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const;  // the first value; empty when missing
    bool has(std::string_view name) const;
  };

  GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;
  ~GatewayPeer();

  std::uint16_t port() const;

  // The probe's reply, sent as these bytes; "HTTP/1.1 200 OK\r\n\r\n{...}" until set. With keep_open the
  // connection then stays open until the peer stops, without `answer` nothing is sent at all.
  void set_probe_reply(std::string bytes, bool keep_open = false);
  void set_probe_silent();
  // The status line sent to a CONNECT instead of tunnelling, e.g. "HTTP/1.1 407 Proxy Authentication
  // Required".
  void refuse_connect(std::string status_line);

  std::vector<std::string> probes() const;  // each probe's bytes up to and including its blank line
  std::vector<Connect> connects() const;

  // Writes the endpoint file that the setlist app leaves for this gateway, under `home`.
  void write_endpoint_file(const std::filesystem::path& home, std::string_view password) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostel::testing
