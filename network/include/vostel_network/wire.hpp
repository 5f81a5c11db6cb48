#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  friend class Responder;
  struct Ciphers;
  Wire(vostel::FileDescriptor stream, std::unique_ptr<Ciphers> ciphers, Clock clock);
  // Opens one received frame into the message being assembled; the message once its last chunk is in.
  Result<std::optional<vostel::json::Json>> absorb(std::span<const std::uint8_t> frame);

  vostel::FileDescriptor stream_;
  std::unique_ptr<Ciphers> ciphers_;
  Clock clock_;
  std::chrono::steady_clock::time_point deadline_;
  std::string partial_;
};

// The accepting side's handshake and first message, for a caller that watches many connections at once:
// `advance` takes only what the stream already holds and never waits, so a peer that sends slowly or not
// at all costs a descriptor and a few bytes, not a thread. The caller bounds how long it keeps one.
class Responder {
 public:
  // Nothing is computed before the peer's first handshake message is in.
  Responder(vostel::FileDescriptor stream, const Key& key, std::string_view prologue,
            Clock clock = std::chrono::steady_clock::now);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  const vostel::FileDescriptor& stream() const;
  // Reads what has arrived and answers the handshake. Nothing while more is needed; the first whole
  // message once it is in, after which `into_wire` gives the connection for the reply. After a failure
  // the caller drops the responder, which closes the stream.
  Result<std::optional<vostel::json::Json>> advance();
  bool handshake_done() const { return wire_.has_value(); }
  // The stream blocking again with the handshake's 2 s time-outs, as a wire from `connect_domain`.
  Result<Wire> into_wire() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::optional<Wire> wire_;
};

}  // namespace vostel_network::wire
