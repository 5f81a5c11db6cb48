#pragma once

#include <cstddef>
#include <cstdint>

#include "vostel/file_descriptor.hpp"

namespace vostel::testing {

// A loopback TCP port that accepts connections and never answers: where a request must not go (a proxy
// named in the environment, a plain-http address), it counts who came anyway.
class SilentListener {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes every connection waiting now and returns how many came in all.
  std::size_t connections();

 private:
  FileDescriptor listener_;
  std::uint16_t port_ = 0;
  std::size_t count_ = 0;
};

// A loopback port bound but not listening: a connection to it is refused at once, so a request that goes
// there fails fast instead of waiting.
class ClosedPort {
 public:
  ClosedPort();
  std::uint16_t port() const { return port_; }

 private:
  FileDescriptor socket_;
  std::uint16_t port_ = 0;
};

}  // namespace vostel::testing
