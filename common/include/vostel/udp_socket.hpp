#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"

namespace vostel::net {

// An IPv4 or IPv6 socket address.
class Endpoint {
 public:
  Endpoint() = default;
  static Result<Endpoint> ipv4(std::string_view address, std::uint16_t port);
  static Endpoint from(const sockaddr* address, socklen_t length);

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  std::uint16_t port() const;
  // 127.0.0.0/8 or ::1 (also as an IPv4-mapped IPv6 address).
  bool is_loopback() const;
  // The numeric address without the port.
  std::string host() const;
  // The first byte of an IPv4 address; -1 for other families.
  int ipv4_first_byte() const;

  // Same family, address and port.
  friend bool operator==(const Endpoint& a, const Endpoint& b);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

struct Datagram {
  std::size_t size = 0;
  Endpoint sender;
};

class UdpSocket {
 public:
  // Binds without SO_REUSEADDR, so a port that another process holds stays refused.
  static Result<UdpSocket> bind(const Endpoint& local);
  // An IPv4 socket on an ephemeral port of 0.0.0.0 (for clients); tests bind loopback instead.
  static Result<UdpSocket> open_ipv4();

  Result<void> set_nonblocking(bool on);
  Result<void> set_broadcast(bool on);
  Result<void> set_receive_timeout(std::chrono::microseconds timeout);

  // A datagram is sent whole or not at all.
  Result<void> send_to(std::string_view bytes, const Endpoint& to) const;
  // A datagram longer than the buffer arrives cut to the buffer's size.
  Result<Datagram> receive(std::span<char> buffer) const;
  // As receive, but nothing (instead of a failure) when no datagram came: would-block or timed out.
  Result<std::optional<Datagram>> receive_if_any(std::span<char> buffer) const;
  Result<Endpoint> local_endpoint() const;

  int fd() const { return fd_.get(); }

 private:
  explicit UdpSocket(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace vostel::net
