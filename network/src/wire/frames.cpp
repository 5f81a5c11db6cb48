/*
 * Carries JSON values over a stream socket as encrypted frames with a two-byte length in front. A
 * connection starts with a two-message Noise handshake, done blocking in connect_domain or step by
 * step in Responder::advance; both end in a Wire with one cipher per direction. Wire::send cuts
 * the text into chunks and seals each in its own frame, and absorb joins them again for both
 * Wire::read and the Responder. Frames must be handled in the order sent, because each cipher
 * counts its messages.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "noise.hpp"
#include "vostel_network/wire.hpp"

namespace vostel_network::wire {
namespace {

using vostel::fail;
namespace json = vostel::json;

// First plaintext byte of a frame: 1 ends the message, 0 announces another chunk, and absorb
// refuses larger values.
constexpr std::uint8_t last_chunk = 1;
constexpr std::uint8_t more_chunks = 0;

#if defined(MSG_NOSIGNAL)
// Makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which by default ends the
// process.
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;  // macOS has no such flag; SO_NOSIGPIPE on the socket does the same
#endif

void keep_sigpipe_away([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Loops because a stream socket may hand over fewer bytes than asked for. The socket's time-out
// covers each recv, not the whole read; read_exact_by bounds the total.
bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // end of stream, the read time-out, or an error
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A short send moves on and tries the rest: 4 of 10 bytes taken leaves 6. After false, part of the
// frame may already be out, so the stream cannot be resumed.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  keep_sigpipe_away(fd);
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, send_flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The blocking helpers count EAGAIN as a failure, so on a non-blocking descriptor a read would
// fail as soon as the socket is empty.
bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A zero time-out would mean "wait for ever" to the socket, the opposite of what a caller asks for.
bool set_timeouts(int fd, std::chrono::microseconds timeout) {
  if (timeout <= std::chrono::microseconds::zero()) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval value{};
  value.tv_sec = static_cast<decltype(value.tv_sec)>(seconds.count());
  // tv_usec must stay below a million, hence the split: 2,500,000 µs becomes 2 s and 500,000 µs.
  value.tv_usec = static_cast<decltype(value.tv_usec)>((timeout - seconds).count());
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view handshake_refused = "Bandcode klopt niet of verbinding beschadigd";

using SteadyClock = std::chrono::steady_clock;

// As read_exact, but the whole read ends at the deadline however the peer spreads its bytes: a process
// that has not proven the key must not hold the other end for long by dripping one byte at a time.
bool read_exact_by(int fd, std::uint8_t* data, std::size_t size, SteadyClock::time_point deadline) {
  while (size > 0) {
    // Rounded up, so 0.3 ms left becomes a 1 ms wait; rounding down would give 0 and end the read
    // before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    // poll may report data that recv then does not find; without MSG_DONTWAIT that recv could
    // block past the deadline.
    ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A handshake message from the peer. A length beyond the handshake buffer is refused before its body is
// read, and the whole read shares the handshake's deadline.
Result<void> receive_handshake(const vostel::FileDescriptor& stream, noise::Handshake& handshake,
                               SteadyClock::time_point deadline) {
  std::uint8_t header[2];
  if (!read_exact_by(stream.get(), header, sizeof header, deadline))
    return fail("Netwerkverbinding onderbroken");
  // High byte first: 0x01 0x2C means 300 bytes.
  const std::size_t length = static_cast<std::size_t>(header[0]) << 8 | header[1];
  if (length == 0) return fail("Leeg netwerkframe");
  if (length > handshake_buffer_size) return fail(std::string(handshake_refused));
  Bytes message(length);
  if (!read_exact_by(stream.get(), message.data(), message.size(), deadline)) {
    return fail("Netwerkframe onderbroken");
  }
  // A payload the peer put in is not part of this protocol and is ignored.
  if (auto payload = handshake.read_message(message); !payload) return fail(std::string(handshake_refused));
  return {};
}

Result<void> send_handshake(const vostel::FileDescriptor& stream, noise::Handshake& handshake,
                            SteadyClock::time_point deadline) {
  auto message = handshake.write_message({});
  // Our own message is held to the same bound that receive_handshake sets for the peer's.
  if (!message || message->size() > handshake_buffer_size) return fail("Koppelen mislukt");
  // The time left becomes the socket's time-out, and set_timeouts refuses it once the deadline has
  // passed. The shorter time-out stays on the socket, which is why connect_domain sets it again
  // afterwards.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (!set_timeouts(stream.get(), left)) return fail("Netwerkverbinding onderbroken");
  return frame_write(stream, *message);
}

}  // namespace

// Each direction has its own key and message count, so frames sent do not shift the nonce expected
// for frames received.
struct Wire::Ciphers {
  noise::CipherState send;
  noise::CipherState receive;
};

Result<Bytes> frame_read(const vostel::FileDescriptor& stream) {
  std::uint8_t header[2];
  if (!read_exact(stream.get(), header, sizeof header)) return fail("Netwerkverbinding onderbroken");
  const std::size_t length = static_cast<std::size_t>(header[0]) << 8 | header[1];
  if (length == 0) return fail("Leeg netwerkframe");
  // The two-byte length keeps this allocation at 65,535 bytes or less, whatever the peer
  // announces.
  Bytes body(length);
  if (!read_exact(stream.get(), body.data(), body.size())) return fail("Netwerkframe onderbroken");
  return body;
}

Result<void> frame_write(const vostel::FileDescriptor& stream, std::span<const std::uint8_t> body) {
  if (body.size() > max_frame_body) return fail("Netwerkframe te groot");
  // Length and body in one write: one segment on the wire for a small frame.
  Bytes frame;
  frame.reserve(2 + body.size());
  frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
  frame.insert(frame.end(), body.begin(), body.end());
  if (!write_all(stream.get(), frame.data(), frame.size())) return fail("Netwerkverbinding onderbroken");
  return {};
}

// The conversation's time starts here, after the handshake. The clock is called at once, so an
// empty one must be replaced beforehand, as connect_domain and the Responder do.
Wire::Wire(vostel::FileDescriptor stream, std::unique_ptr<Ciphers> ciphers, Clock clock)
    : stream_(std::move(stream)), ciphers_(std::move(ciphers)), clock_(std::move(clock)) {
  deadline_ = clock_() + conversation_limit;
}

// Defined here because Ciphers is a complete type only in this file, and the unique_ptr needs that
// to delete it.
Wire::Wire(Wire&&) noexcept = default;
Wire& Wire::operator=(Wire&&) noexcept = default;
Wire::~Wire() = default;

// Both ends must pass the same key and prologue, and exactly one must be the initiator; with a
// different key or prologue the first handshake message already fails its tag check.
Result<Wire> Wire::connect_domain(vostel::FileDescriptor stream, const Key& key, bool initiator,
                                  std::string_view prologue, Clock clock) {
  if (!set_blocking(stream.get())) return fail("Netwerkmodus kon niet worden ingesteld");
  if (!set_timeouts(stream.get(), handshake_io_timeout)) return fail("Netwerktimeout mislukt");
  keep_sigpipe_away(stream.get());

  // The 2 s bound the whole handshake, not each read of it.
  const auto deadline = SteadyClock::now() + handshake_io_timeout;

  auto handshake = noise::Handshake::start(initiator ? noise::Role::initiator : noise::Role::responder,
                                           bytes_of(prologue), key);
  if (!handshake) return fail("Beveiliging kon niet starten");

  // The order is fixed: the initiator writes first and the responder answers. The handshake object
  // refuses a call out of turn.
  if (initiator) {
    if (auto sent = send_handshake(stream, *handshake, deadline); !sent) return std::unexpected(sent.error());
    if (auto received = receive_handshake(stream, *handshake, deadline); !received)
      return std::unexpected(received.error());
  } else {
    if (auto received = receive_handshake(stream, *handshake, deadline); !received)
      return std::unexpected(received.error());
    if (auto sent = send_handshake(stream, *handshake, deadline); !sent) return std::unexpected(sent.error());
  }
  // What follows the handshake gets the stream's 2 s time-outs again until the caller sets its own.
  if (!set_timeouts(stream.get(), handshake_io_timeout)) return fail("Netwerktimeout mislukt");

  auto transport = handshake->split();
  if (!transport) return fail("Beveiliging niet gereed");
  auto ciphers =
      std::make_unique<Ciphers>(Ciphers{std::move(transport->send), std::move(transport->receive)});
  // A steady clock by default, so a change of the system time cannot move the deadline.
  if (!clock) clock = std::chrono::steady_clock::now;
  return Wire(std::move(stream), std::move(ciphers), std::move(clock));
}

// Applies to each single socket call, while check bounds the conversation as a whole. Zero and
// negative values are refused.
Result<void> Wire::set_io_timeout(std::chrono::microseconds timeout) {
  if (!set_timeouts(stream_.get(), timeout)) return fail("Tunnel kon niet starten");
  return {};
}

// Looked at only between frames; inside a frame the socket time-outs bound each wait.
Result<void> Wire::check() const {
  if (clock_() > deadline_) return fail("Synchronisatie duurde te lang");
  return {};
}

Result<void> Wire::send(const json::Json& value) {
  std::string text;
  try {
    // Strict: text that is not UTF-8 is refused, not quietly replaced.
    text = value.dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("Netwerkgegevens ongeldig");
  }
  // Checked before the first frame, so a value that is too large sends nothing at all.
  if (text.size() > max_message_size) return fail("Netwerkbericht te groot");

  const auto bytes = bytes_of(text);
  Bytes plaintext;
  plaintext.reserve(1 + chunk_size);
  // JSON text is never empty, even null takes four characters, so the loop runs at least once and
  // a last chunk always goes out.
  for (std::size_t offset = 0; offset < bytes.size(); offset += chunk_size) {
    if (auto in_time = check(); !in_time) return in_time;
    const auto chunk = bytes.subspan(offset, std::min(chunk_size, bytes.size() - offset));
    // With a chunk_size of 100, 250 bytes go out as 100, 100 and 50 with flags 0, 0 and 1. For 200
    // bytes the second chunk is already the last, so no empty chunk follows.
    const bool last = offset + chunk.size() == bytes.size();
    plaintext.assign(1, last ? last_chunk : more_chunks);
    plaintext.insert(plaintext.end(), chunk.begin(), chunk.end());
    auto sealed = ciphers_->send.encrypt({}, plaintext);
    if (!sealed) return fail("Versleutelen mislukt");
    // When this fails, the peer may already hold earlier chunks of an unfinished message.
    if (auto written = frame_write(stream_, *sealed); !written) return written;
  }
  return {};
}

Result<json::Json> Wire::read() {
  // Chunks left by a read that failed halfway must not end up in front of the next message.
  partial_.clear();
  for (;;) {
    if (auto in_time = check(); !in_time) return std::unexpected(in_time.error());
    auto frame = frame_read(stream_);
    if (!frame) return std::unexpected(frame.error());
    auto message = absorb(*frame);
    if (!message) return std::unexpected(message.error());
    // The outer result tells of failure; an empty optional inside it only means that more chunks
    // are needed.
    if (*message) return std::move(**message);
  }
}

// Opens one frame and adds its chunk to partial_. A frame that is repeated, dropped or out of
// order fails to decrypt, because its nonce no longer matches the count.
Result<std::optional<json::Json>> Wire::absorb(std::span<const std::uint8_t> frame) {
  auto plaintext = ciphers_->receive.decrypt({}, frame);
  if (!plaintext) return fail("Netwerkbericht niet authentiek");
  // The flag byte does not count: 11 bytes of plaintext carry 10 of text. A plaintext with no text
  // gives 0 and is refused, so empty chunks cannot keep a message open. The size is tested before
  // appending, so partial_ never exceeds max_message_size.
  const std::size_t chunk = plaintext->size() < 2 ? 0 : plaintext->size() - 1;
  if (chunk == 0 || (*plaintext)[0] > last_chunk || partial_.size() + chunk > max_message_size) {
    return fail("Netwerkbericht te groot of ongeldig");
  }
  partial_.append(reinterpret_cast<const char*>(plaintext->data()) + 1, chunk);
  if ((*plaintext)[0] != last_chunk) return std::optional<json::Json>();
  // Our apps never send a key twice; a message that does is refused rather than guessed at.
  auto value = json::parse_strict(partial_);
  partial_.clear();
  if (!value) return fail("Netwerkgegevens niet herkend");
  return std::optional<json::Json>(std::move(*value));
}

struct Responder::State {
  vostel::FileDescriptor stream;  // until the handshake hands it to the wire
  Key key{};
  std::string prologue;
  Clock clock;
  // Bytes received but not yet used, such as the start of a frame whose rest is still on its way.
  Bytes inbox;
};

Responder::Responder(vostel::FileDescriptor stream, const Key& key, std::string_view prologue, Clock clock)
    : state_(std::make_unique<State>(State{std::move(stream),
                                           key,
                                           std::string(prologue),
                                           clock ? std::move(clock) : Clock(std::chrono::steady_clock::now),
                                           {}})) {
  keep_sigpipe_away(state_->stream.get());
}

Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&&) noexcept = default;

// A moved-from Responder has no state left, hence the test.
Responder::~Responder() {
  if (state_) OPENSSL_cleanse(state_->key.data(), state_->key.size());
}

// The descriptor moves into the wire during advance, so ask for it again after each call instead
// of keeping the reference.
const vostel::FileDescriptor& Responder::stream() const {
  return wire_ ? wire_->stream_ : state_->stream;
}

// Does at most one recv and never waits, so it suits a caller that polls several streams. An empty
// optional means that no message is complete yet.
Result<std::optional<json::Json>> Responder::advance() {
  State& state = *state_;
  std::uint8_t buffer[16384];
  const ssize_t got = ::recv(stream().get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return std::optional<json::Json>();
  }
  if (got <= 0) return fail("Netwerkverbinding onderbroken");
  state.inbox.insert(state.inbox.end(), buffer, buffer + got);

  // Counts the bytes of the frames handled so far. They are erased together at the end, because
  // erasing inside the loop would shift the bytes that frame points to. With 10 bytes in the inbox
  // and a frame of length 6, used becomes 8 and 2 bytes stay.
  std::size_t used = 0;
  const auto keep_rest = [&] {
    state.inbox.erase(state.inbox.begin(), state.inbox.begin() + static_cast<std::ptrdiff_t>(used));
  };
  while (state.inbox.size() - used >= 2) {
    const std::size_t length = static_cast<std::size_t>(state.inbox[used]) << 8 | state.inbox[used + 1];
    if (length == 0) return fail("Leeg netwerkframe");
    // Refused before the body is waited for, as the blocking handshake does.
    if (!wire_ && length > handshake_buffer_size) return fail(std::string(handshake_refused));
    // An incomplete frame stays in the inbox with its header and is parsed again on a later call.
    // The loop condition guarantees the two header bytes, so the subtraction cannot wrap.
    if (state.inbox.size() - used - 2 < length) break;
    const std::span<const std::uint8_t> frame(state.inbox.data() + used + 2, length);
    used += 2 + length;
    if (wire_) {
      if (auto in_time = wire_->check(); !in_time) return std::unexpected(in_time.error());
      auto message = wire_->absorb(frame);
      if (!message) return std::unexpected(message.error());
      if (*message) {
        keep_rest();
        return message;
      }
      continue;
    }
    // The responder's part fits in one call: read the first message, answer it, split. So no
    // Handshake has to be kept between calls.
    auto handshake = noise::Handshake::start(noise::Role::responder, bytes_of(state.prologue), state.key);
    if (!handshake) return fail("Beveiliging kon niet starten");
    if (auto payload = handshake->read_message(frame); !payload) return fail(std::string(handshake_refused));
    auto reply = handshake->write_message({});
    if (!reply || reply->size() > handshake_buffer_size) return fail("Koppelen mislukt");
    // A fresh connection's send buffer holds these few bytes; a peer that will not take them is gone.
    Bytes out{static_cast<std::uint8_t>(reply->size() >> 8), static_cast<std::uint8_t>(reply->size() & 0xff)};
    out.insert(out.end(), reply->begin(), reply->end());
    const ssize_t sent = ::send(state.stream.get(), out.data(), out.size(), send_flags | MSG_DONTWAIT);
    // Nothing stores an unsent rest, so a short send counts as a failure too.
    if (sent != static_cast<ssize_t>(out.size())) return fail("Netwerkverbinding onderbroken");
    auto transport = handshake->split();
    if (!transport) return fail("Beveiliging niet gereed");
    auto ciphers = std::make_unique<Wire::Ciphers>(
        Wire::Ciphers{std::move(transport->send), std::move(transport->receive)});
    // From here the wire owns the stream, and the loop goes on to treat further frames in the
    // inbox as encrypted messages.
    wire_.emplace(Wire(std::move(state.stream), std::move(ciphers), state.clock));
  }
  keep_rest();
  return std::optional<json::Json>();
}

Result<Wire> Responder::into_wire() && {
  if (!wire_) return fail("Beveiliging niet gereed");
  // advance passes MSG_DONTWAIT on each call and works in either mode, but the Wire's own reads
  // and writes need a blocking descriptor with time-outs.
  if (!set_blocking(wire_->stream_.get())) return fail("Netwerkmodus kon niet worden ingesteld");
  if (!set_timeouts(wire_->stream_.get(), handshake_io_timeout)) return fail("Netwerktimeout mislukt");
  return std::move(*wire_);
}

}  // namespace vostel_network::wire
