#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vostel/file_descriptor.hpp"
#include "vostel/json.hpp"
#include "vostel/result.hpp"

// Whole JSON messages between the suite's apps over one connected loopback stream: both ends prove they
// hold the same pre-shared key (Noise_NNpsk0_25519_ChaChaPoly_SHA256), then every message travels
// encrypted in length-prefixed frames. Opening and accepting connections is the caller's business.
namespace vostel_network::wire {

using vostel::Result;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
// The monotonic clock that the deadline reads; tests pass their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t max_frame_body = 65535;
inline constexpr std::size_t handshake_buffer_size = 1024;
inline constexpr std::size_t max_message_size = 7'340'032;
// With its flag byte and 16-byte tag an encrypted chunk still fits one frame.
inline constexpr std::size_t chunk_size = 60'000;
inline constexpr std::chrono::seconds handshake_io_timeout{2};
inline constexpr std::chrono::seconds conversation_limit{15};

// One frame: a 16-bit big-endian length (never 0), then that many bytes.
Result<Bytes> frame_read(const vostel::FileDescriptor& stream);
// Nothing is written for a body of 65,536 bytes or more. A closed peer never raises SIGPIPE.
Result<void> frame_write(const vostel::FileDescriptor& stream, std::span<const std::uint8_t> body);

// One secured connection, used by one thread at a time. After any failure the caller drops it, which
// closes the stream.
class Wire {
 public:
  // Runs the handshake on a connected stream, which the wire then owns (closed on failure). The initiator
  // is the side that connected. The 15 s deadline starts when the handshake ends.
  static Result<Wire> connect_domain(vostel::FileDescriptor stream, const Key& key, bool initiator,
                                     std::string_view prologue, Clock clock = std::chrono::steady_clock::now);

  Wire(Wire&&) noexcept;
  Wire& operator=(Wire&&) noexcept;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire();

  // The stream's read and write time-outs for what follows; the deadline stays where it is.
  Result<void> set_io_timeout(std::chrono::microseconds timeout);
  // One message as compact JSON with sorted keys, in chunks of at most 60,000 bytes.
  Result<void> send(const vostel::json::Json& value);
  Result<vostel::json::Json> read();
  // Succeeds while the deadline has not passed.
  Result<void> check() const;

 private:
  struct Ciphers;
  Wire(vostel::FileDescriptor stream, std::unique_ptr<Ciphers> ciphers, Clock clock);

  vostel::FileDescriptor stream_;
  std::unique_ptr<Ciphers> ciphers_;
  Clock clock_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace vostel_network::wire
