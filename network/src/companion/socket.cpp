/*
 * Opens, accepts and connects TCP streams over the loopback interface. listen_loopback lets the
 * system pick the port, local_port reads that port back, and connect_loopback needs the number to
 * reach the listener. accept reports whether the peer is local but leaves the decision to its
 * caller. A failed system call comes back as an error in the Result.
 */
#include "socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vostel_network::companion::socket {
namespace {

using vostel::fail_errno;
using vostel::FileDescriptor;
using vostel::Result;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

Result<FileDescriptor> stream_socket() {
#if defined(SOCK_CLOEXEC)
  // Setting the flag in the call itself leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
#else
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return fail_errno();
#endif
  return fd;
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof v6.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

Result<FileDescriptor> listen_loopback() {
  auto fd = stream_socket();
  if (!fd) return fd;
  const sockaddr_in address = loopback_address(0);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail_errno();
  if (::listen(fd->get(), SOMAXCONN) != 0) return fail_errno();
  return fd;
}

Result<void> set_nonblocking(const FileDescriptor& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail_errno();
  return {};
}

Result<std::uint16_t> local_port(const FileDescriptor& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail_errno();
  return ntohs(address.sin_port);
}

// With nothing waiting, a listener that went through set_nonblocking returns at once; a blocking
// one waits here.
Result<Accepted> accept(const FileDescriptor& listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
#if defined(__linux__)
  FileDescriptor stream(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (!stream) return fail_errno();
#else
  FileDescriptor stream(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length));
  if (!stream || ::fcntl(stream.get(), F_SETFD, FD_CLOEXEC) != 0) return fail_errno();
#endif
  // A peer from elsewhere is still returned as a success, with the flag false, so callers must
  // check it.
  const bool loopback = is_loopback_peer(peer);
  return Accepted{std::move(stream), loopback};
}

Result<FileDescriptor> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto fd = stream_socket();
  if (!fd) return fd;
  if (auto nonblocking = set_nonblocking(*fd); !nonblocking) return std::unexpected(nonblocking.error());
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) return fail_errno();
  // The deadline is fixed once, so a signal does not restart the wait: with 500 ms given and an
  // interruption after 200, the next poll gets 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms poll instead of ending early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail_errno(ETIMEDOUT);
    pollfd ready{fd->get(), POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail_errno();
    if (polled == 0) return fail_errno(ETIMEDOUT);
    break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Becoming writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
  // connected or a code such as ECONNREFUSED.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail_errno();
  if (error != 0) return fail_errno(error);
  // The wire makes the stream blocking again for the handshake.
  return fd;
}

}  // namespace vostel_network::companion::socket
