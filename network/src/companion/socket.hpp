#pragma once

#include <chrono>
#include <cstdint>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"

// Loopback TCP for the companion link; every descriptor is close-on-exec.
namespace vostel_network::companion::socket {

// A listener on 127.0.0.1 at a port the system chooses.
vostel::Result<vostel::FileDescriptor> listen_loopback();
vostel::Result<void> set_nonblocking(const vostel::FileDescriptor& fd);
vostel::Result<std::uint16_t> local_port(const vostel::FileDescriptor& fd);

struct Accepted {
  vostel::FileDescriptor stream;
  bool loopback = false;  // IPv4 with first byte 127, or IPv6 exactly ::1
};
// Fails when nothing is waiting, as for any other accept error.
vostel::Result<Accepted> accept(const vostel::FileDescriptor& listener);

// 127.0.0.1 at the port, given up after the time-out; the system's text on failure.
vostel::Result<vostel::FileDescriptor> connect_loopback(std::uint16_t port,
                                                        std::chrono::milliseconds timeout);

}  // namespace vostel_network::companion::socket
