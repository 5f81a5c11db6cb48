/*
 * Wraps socket addresses and UDP sockets. An Endpoint keeps a generic address with its used
 * length, and its readers check the family before they cast. UdpSocket owns its descriptor, so a
 * creation that fails halfway closes it on return. Sending and receiving start again after an
 * interrupting signal, and receive() is receive_if_any() with "nothing there" turned into an
 * error.
 */
#include "vostel/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vostel::net {

Result<Endpoint> Endpoint::ipv4(std::string_view address, std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  // inet_pton needs a closing NUL, which a string_view does not promise. It takes dotted numbers
  // only; a host name is refused, not looked up.
  std::string text(address);
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return fail("Ongeldig IPv4-adres");
  return from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

Endpoint Endpoint::from(const sockaddr* address, socklen_t length) {
  Endpoint endpoint;
  // The system can report a length larger than the buffer it filled; the cap keeps the copy inside
  // storage_.
  length = std::min<socklen_t>(length, sizeof endpoint.storage_);
  std::memcpy(&endpoint.storage_, address, length);
  endpoint.length_ = length;
  return endpoint;
}

std::uint16_t Endpoint::port() const {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
  if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
  return 0;
}

bool Endpoint::is_loopback() const {
  if (storage_.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(storage_).sin_addr.s_addr) >> 24) == 127;
  }
  if (storage_.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(storage_).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string Endpoint::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage_).sin_addr, text, sizeof text);
  } else if (storage_.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage_).sin6_addr, text, sizeof text);
  }
  return text;
}

int Endpoint::ipv4_first_byte() const {
  if (storage_.ss_family != AF_INET) return -1;
  return static_cast<int>(ntohl(reinterpret_cast<const sockaddr_in&>(storage_).sin_addr.s_addr) >> 24);
}

// Compares family, port and address, not the raw storage, so padding and the IPv6 scope do not
// count. An IPv4 address differs from its mapped form, and two endpoints of another family are
// never equal.
bool operator==(const Endpoint& a, const Endpoint& b) {
  if (a.storage_.ss_family != b.storage_.ss_family || a.port() != b.port()) return false;
  if (a.storage_.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.storage_).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b.storage_).sin_addr.s_addr;
  }
  if (a.storage_.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.storage_).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.storage_).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

Result<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  FileDescriptor fd(::socket(local.address()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
  if (::bind(fd.get(), local.address(), local.length()) != 0) return fail_errno();
  return UdpSocket(std::move(fd));
}

Result<UdpSocket> UdpSocket::open_ipv4() {
  FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
  return UdpSocket(std::move(fd));
}

Result<void> UdpSocket::set_nonblocking(bool on) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return fail_errno();
  // Changes one bit of the flags just read, so that the others stay as they were.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_.get(), F_SETFL, flags) != 0) return fail_errno();
  return {};
}

Result<void> UdpSocket::set_broadcast(bool on) {
  // Without this option the system refuses to send to a broadcast address.
  int value = on ? 1 : 0;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) return fail_errno();
  return {};
}

Result<void> UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
  timeval value{};
  // Split because tv_usec must stay below a million: 1,500,000 becomes 1 second and 500,000
  // microseconds. Zero means waiting without limit.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return fail_errno();
  return {};
}

Result<void> UdpSocket::send_to(std::string_view bytes, const Endpoint& to) const {
  for (;;) {
    ssize_t sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.address(), to.length());
    // A datagram goes out whole or not at all, so there is no remainder to send.
    if (sent >= 0) return {};
    if (errno != EINTR) return fail_errno();
  }
}

Result<Datagram> UdpSocket::receive(std::span<char> buffer) const {
  auto got = receive_if_any(buffer);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail_errno(EAGAIN);  // would-block or timed out, as the system reports both
  return **got;
}

Result<std::optional<Datagram>> UdpSocket::receive_if_any(std::span<char> buffer) const {
  sockaddr_storage from{};
  for (;;) {
    // Set again for each attempt, since recvfrom uses it for both the room offered and the size
    // found.
    socklen_t length = sizeof from;
    ssize_t got =
        ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is an empty datagram, not an end of stream. One longer than the buffer arrives cut off,
    // and its rest is lost.
    if (got >= 0) {
      return Datagram{static_cast<std::size_t>(got),
                      Endpoint::from(reinterpret_cast<sockaddr*>(&from), length)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
    if (errno != EINTR) return fail_errno();
  }
}

// After binding to port 0 this tells which port the system chose.
Result<Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return fail_errno();
  return Endpoint::from(reinterpret_cast<sockaddr*>(&local), length);
}

}  // namespace vostel::net
