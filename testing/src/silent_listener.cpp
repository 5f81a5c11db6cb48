#include "vostel_testing/silent_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace vostel::testing {

namespace {

// Bound to a free loopback port; its number.
std::uint16_t bind_loopback(const FileDescriptor& fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback port");
  }
  return ntohs(address.sin_port);
}

}  // namespace

SilentListener::SilentListener()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      port_(bind_loopback(listener_)) {
  if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("silent listener");
}

ClosedPort::ClosedPort()
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(socket_)) {}

std::size_t SilentListener::connections() {
  // Accepted and closed at once: a client that came gets an end, not a wait.
  while (FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++count_;
  return count_;
}

}  // namespace vostel::testing
