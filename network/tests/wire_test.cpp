/*
 * Drives the encrypted JSON connection over real loopback TCP sockets and checks its framing,
 * handshake, chunking, limits, time-outs and exact error texts. Some tests let two wires talk to
 * each other; others put a hand-driven peer, made from the bare handshake and frames, opposite a
 * wire or a responder so that it can send malformed data. A handshake must finish before messages
 * flow, and each pair helper does that before it hands out its ends. Where both ends would block
 * on each other, or a message may outgrow the socket buffers, one end runs on a second thread.
 * Deadline tests pass in their own clock instead of sleeping.
 */
#include "vostel_network/wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "../src/wire/noise.hpp"
#include "vostel/values.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_network::wire {
namespace {

using namespace std::chrono_literals;
using vostel::FileDescriptor;
using vostel::json::Json;

// Byte i is i * 7 + 1 cut to eight bits, so the key starts 1, 8, 15. The pair helpers give this
// key to both ends unless a test overrides it, so a mismatch has to be asked for explicitly.
const Key band_key = [] {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();
constexpr std::string_view label = vostel::values::companion_activation_label;

// Two ends of one TCP connection on 127.0.0.1.
struct Loopback {
  FileDescriptor client;
  FileDescriptor server;
};

// One thread is enough here: once the listener is listening, the kernel completes the connection
// into its backlog, so connect returns before accept4 is called.
Loopback loopback() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The port was left at zero, so bind let the kernel pick a free one. This call writes the chosen
  // port back into the address, which connect needs below; a fixed port could clash with another
  // process.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  FileDescriptor server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(server.valid());
  return Loopback{std::move(client), std::move(server)};
}

// What waits unread in the socket's receive queue.
std::size_t queued_bytes(const FileDescriptor& stream) {
  int queued = 0;
  EXPECT_EQ(::ioctl(stream.get(), FIONREAD, &queued), 0);
  return static_cast<std::size_t>(queued);
}

using vostel::testing::eventually;

// Returns a view and copies nothing, so the text must outlive the span. The literals and the label
// passed in here have static storage.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A clock the test moves by hand.
struct ManualClock {
  // The counter is shared, so each Clock made from this object follows a later advance, even after
  // it was copied into a wire. It is atomic because a responder may read the clock on another
  // thread during the handshake.
  std::shared_ptr<std::atomic<std::int64_t>> ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock clock() const {
    return [ticks = ticks] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*ticks));
    };
  }
  void advance(std::chrono::steady_clock::duration by) const { *ticks += by.count(); }
};

// For tests of large messages: the conversation's deadline never passes and each read or write may take
// this long, so that a loaded machine cannot end them early. It only bounds a test that fails.
constexpr std::chrono::seconds patient_io{120};
// The ManualClock is gone when this returns, but the lambda holds its own reference to the
// counter. Nobody can advance that counter any more, so the time stays at zero.
Clock stopped_clock() {
  return ManualClock{}.clock();
}

// What one end brings to the handshake.
struct Side {
  // The defaults make a matching pair, so a test names just the field it wants to differ. The
  // prologue is a view, and its text must live until the handshake is over.
  Key key = band_key;
  std::string_view prologue = label;
  Clock clock = std::chrono::steady_clock::now;
};

struct Handshakes {
  Result<Wire> initiator;
  Result<Wire> responder;
};

// Both handshakes on one connection; the responder runs on its own thread.
Handshakes handshake(Loopback ends, const Side& initiator = {}, const Side& responder = {}) {
  // The initiator's call blocks until the responder has answered its first message, so running
  // both on one thread would hang. Capturing the responder's settings by reference works because
  // the result is collected before this function returns.
  auto accepted = std::async(std::launch::async, [&responder, server = std::move(ends.server)]() mutable {
    return Wire::connect_domain(std::move(server), responder.key, false, responder.prologue, responder.clock);
  });
  auto connected =
      Wire::connect_domain(std::move(ends.client), initiator.key, true, initiator.prologue, initiator.clock);
  return Handshakes{std::move(connected), accepted.get()};
}

struct WirePair {
  Wire initiator;
  Wire responder;
};

WirePair wire_pair() {
  auto [initiator, responder] = handshake(loopback());
  EXPECT_TRUE(initiator) << initiator.error();
  EXPECT_TRUE(responder) << responder.error();
  return WirePair{std::move(*initiator), std::move(*responder)};
}

// A pair for large messages: no deadline of the machine's speed (see patient_io).
WirePair patient_wire_pair() {
  // Two separate limits have to go. The stopped clock keeps the conversation deadline from
  // passing, while the time-out per read or write can only be raised below, once the handshake has
  // produced a wire.
  auto [initiator, responder] = handshake(loopback(), {.clock = stopped_clock()}, {.clock = stopped_clock()});
  EXPECT_TRUE(initiator) << initiator.error();
  EXPECT_TRUE(responder) << responder.error();
  EXPECT_TRUE(initiator->set_io_timeout(patient_io));
  EXPECT_TRUE(responder->set_io_timeout(patient_io));
  return WirePair{std::move(*initiator), std::move(*responder)};
}

// The far end built from the bare handshake and frames, so a test can send what a well-behaved wire
// never would.
struct RawPeer {
  // Each direction has its own cipher state with a running message counter. Frames must therefore
  // be sealed and opened in the order in which they travel; sealing one and not sending it would
  // put the two ends out of step.
  FileDescriptor stream;
  noise::CipherState send;
  noise::CipherState receive;

  void send_plaintext(std::span<const std::uint8_t> plaintext) {
    auto sealed = send.encrypt({}, plaintext);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(frame_write(stream, *sealed));
  }
  // A plaintext is one flag byte followed by a piece of the JSON text: 0 says that more follows, 1
  // ends the message. The flag is passed on unchecked so that tests can send other values.
  void send_chunk(std::uint8_t flag, std::string_view chunk) {
    Bytes plaintext{flag};
    plaintext.insert(plaintext.end(), chunk.begin(), chunk.end());
    send_plaintext(plaintext);
  }
  // The fatal ASSERT macros need a function that returns void, so failures are recorded with
  // EXPECT and an empty result is returned. Callers then notice the wrong size.
  Bytes receive_plaintext() {
    auto frame = frame_read(stream);
    EXPECT_TRUE(frame) << frame.error();
    if (!frame) return {};
    auto opened = receive.decrypt({}, *frame);
    EXPECT_TRUE(opened);
    return opened ? *opened : Bytes{};
  }
};

// The raw peer is the initiator; `first_payload` goes into its first handshake message.
struct RawPair {
  RawPeer peer;
  std::optional<Wire> wire;  // empty when the handshake failed
  std::string error;
};

// When the wire refuses the handshake, its error text is kept and the peer stays
// default-constructed, so tests must check the wire before they use the peer.
RawPair raw_pair(Bytes first_payload = {}, Clock clock = std::chrono::steady_clock::now) {
  auto [client, server] = loopback();
  auto responder = std::async(std::launch::async, [server = std::move(server), clock]() mutable {
    return Wire::connect_domain(std::move(server), band_key, false, label, clock);
  });
  RawPair result;
  auto handshake = noise::Handshake::start(noise::Role::initiator, bytes_of(label), band_key);
  EXPECT_TRUE(handshake);
  auto first = handshake->write_message(first_payload);
  EXPECT_TRUE(first);
  EXPECT_TRUE(frame_write(client, *first));
  // The responder's verdict is collected before its answer is read. A refusal then shows up as its
  // own error text, and a good answer simply waits in the socket buffer.
  auto wire = responder.get();
  if (!wire) {
    result.error = wire.error();
    return result;
  }
  auto second = frame_read(client);
  EXPECT_TRUE(second && handshake->read_message(*second));
  // Splitting is possible only after both handshake messages have been processed. It yields the
  // two transport ciphers from the initiator's point of view, so its send state matches the wire's
  // receive state.
  auto transport = handshake->split();
  EXPECT_TRUE(transport);
  result.peer = RawPeer{std::move(client), std::move(transport->send), std::move(transport->receive)};
  result.wire.emplace(std::move(*wire));
  return result;
}

// A raw pair for large messages (see patient_io).
RawPair patient_raw_pair() {
  auto pair = raw_pair({}, stopped_clock());
  if (!pair.wire) return pair;
  EXPECT_TRUE(pair.wire->set_io_timeout(patient_io));
  // The raw peer's reads and writes end too, should the wire fail to send or read.
  const timeval bound{.tv_sec = patient_io.count(), .tv_usec = 0};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    EXPECT_EQ(::setsockopt(pair.peer.stream.get(), SOL_SOCKET, option, &bound, sizeof bound), 0);
  }
  return pair;
}

// The wire reads while `send` runs on a helper thread. A read that fails shuts the peer's stream down,
// so a send blocked on a full socket returns and the helper always ends.
Result<Json> read_while_peer_sends(RawPair& pair, const std::function<void(RawPeer&)>& send) {
  std::thread sender([&] { send(pair.peer); });
  auto read = pair.wire->read();
  if (!read) ::shutdown(pair.peer.stream.get(), SHUT_RDWR);
  sender.join();
  return read;
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A JSON string whose compact encoding is exactly `size` bytes.
Json json_of_size(std::size_t size) {
  return Json(std::string(size - 2, 'x'));
}

TEST(FrameTest, WritesAndReadsFramesUpToTheLargestBody) {
  auto [a, b] = loopback();
  // The length goes out as two bytes, high byte first. 256 is the smallest body that needs the
  // high byte (0x01 0x00), so swapped or dropped length bytes show up there.
  for (const std::size_t size : {std::size_t{1}, std::size_t{256}, max_frame_body}) {
    const Bytes body(size, static_cast<std::uint8_t>(size));
    // The largest body may not fit in the socket buffers, in which case the write returns only
    // while someone reads. Hence the helper thread.
    auto writer = std::async(std::launch::async, [&] { return frame_write(a, body); });
    auto read = frame_read(b);
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, body) << size;
  }
}

TEST(FrameTest, RefusesABodyTooLargeForAFrameAndWritesNothing) {
  auto [a, b] = loopback();
  const Bytes body(max_frame_body + 1, 0);
  auto written = frame_write(a, body);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Netwerkframe te groot");
  // Not even the length may have gone out: a header without its body would leave the reader
  // waiting in the middle of a frame.
  EXPECT_EQ(queued_bytes(b), 0u);
}

TEST(FrameTest, ReadFailuresSayWhereTheFrameBroke) {
  struct Case {
    const char* name;
    std::string sent;
    const char* expected;
  };
  // The strings carry explicit sizes because they contain NUL bytes. The short body announces
  // 0x0005 bytes and delivers three. Its literal is split because a, b and c are hex digits and
  // would otherwise be swallowed by the \x05 escape.
  const Case cases[] = {
      {"nothing", "", "Netwerkverbinding onderbroken"},
      {"half a length", std::string("\x00", 1), "Netwerkverbinding onderbroken"},
      {"zero length", std::string("\x00\x00", 2), "Leeg netwerkframe"},
      {"short body",
       std::string("\x00\x05"
                   "abc",
                   5),
       "Netwerkframe onderbroken"},
  };
  for (const auto& c : cases) {
    auto [a, b] = loopback();
    ASSERT_EQ(::send(a.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // Hanging up turns the missing bytes into an end of stream. With the sender still open, the
    // read would wait for them.
    a.reset();
    auto read = frame_read(b);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
  }
}

TEST(WireTest, RoundTripsASmallAndTheLargestMessage) {
  const Json small = {{"b", 1}, {"a", {true, nullptr, "één"}}};
  for (const Json& message : {small, json_of_size(max_message_size)}) {
    auto [initiator, responder] = patient_wire_pair();
    auto sender = std::async(std::launch::async, [&] { return initiator.send(message); });
    auto received = responder.read();
    // A read that failed early drops its end, so that a send blocked on a full socket fails at once.
    if (!received) Wire dropped = std::move(responder);
    auto sent = sender.get();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(received) << received.error();
    EXPECT_TRUE(vostel::json::exact_equal(*received, message));
    // And back the other way on the same wires.
    ASSERT_TRUE(responder.send(small));
    auto answer = initiator.read();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, small);
  }
}

// The keys are given in reverse order at both levels and must come out sorted. The leading \x01 is
// the flag of a message that fits in one chunk.
TEST(WireTest, SendsCompactJsonWithSortedKeys) {
  auto pair = raw_pair();
  ASSERT_TRUE(pair.wire) << pair.error;
  ASSERT_TRUE(pair.wire->send(Json{{"zeta", 1}, {"alpha", {{"y", 2.5}, {"x", "Ä"}}}}));
  EXPECT_EQ(text_of(pair.peer.receive_plaintext()),
            "\x01"
            R"({"alpha":{"x":"Ä","y":2.5},"zeta":1})");
}

TEST(WireTest, RefusesAMessageOneByteOverTheLimitBeforeWritingAnything) {
  auto [initiator, responder] = wire_pair();
  auto sent = initiator.send(json_of_size(max_message_size + 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Netwerkbericht te groot");
  // The second message also shows that the refusal left the cipher counter alone. Had it used up a
  // number, the peer could not authenticate this frame.
  ASSERT_TRUE(initiator.send(Json("next")));
  auto next = responder.read();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "next") << "nothing of the refused message reached the peer";
}

TEST(WireTest, RefusesAValueThatCannotBeEncoded) {
  auto [initiator, responder] = wire_pair();
  // The byte 0xff never occurs in UTF-8, so this string has no JSON encoding. The failure must
  // come back as a result and not as an exception.
  auto sent = initiator.send(Json{{"name", "\xff"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Netwerkgegevens ongeldig");
}

TEST(WireTest, CutsMessagesIntoChunksOfAtMostSixtyThousandBytes) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint8_t, std::size_t>> chunks;  // flag, bytes after the flag
  };
  // The first case is the boundary: a message of exactly one chunk goes out as a single final
  // chunk, without an empty one after it. One byte more gives a full chunk with flag 0 and then a
  // chunk of one byte with flag 1.
  const Case cases[] = {
      {chunk_size, {{1, chunk_size}}},
      {chunk_size + 1, {{0, chunk_size}, {1, 1}}},
      {2 * chunk_size + 7, {{0, chunk_size}, {0, chunk_size}, {1, 7}}},
  };
  for (const auto& c : cases) {
    auto pair = patient_raw_pair();
    ASSERT_TRUE(pair.wire) << pair.error;
    auto sender = std::async(std::launch::async, [&] { return pair.wire->send(json_of_size(c.size)); });
    std::string reassembled;
    for (const auto& [flag, size] : c.chunks) {
      const Bytes plaintext = pair.peer.receive_plaintext();
      ASSERT_EQ(plaintext.size(), size + 1) << c.size;
      EXPECT_EQ(plaintext[0], flag) << c.size;
      reassembled.append(plaintext.begin() + 1, plaintext.end());
    }
    // The sender has to be finished before the queue is examined, or an extra frame could still be
    // on its way and be missed.
    ASSERT_TRUE(sender.get());
    EXPECT_EQ(reassembled, json_of_size(c.size).dump());
    EXPECT_EQ(queued_bytes(pair.peer.stream), 0u) << "no further frame";
  }
}

TEST(WireTest, AWrongKeyOrPrologueFailsTheHandshakeOnBothSides) {
  Key other_key = band_key;
  other_key[0] ^= 0x01;
  struct Case {
    const char* name;
    Key key;
    std::string_view prologue;
  };
  // The responder is the first to authenticate anything, so it alone can name the cause, whether
  // the key differs by one bit or the prologue by its text. The initiator never gets an answer and
  // sees just the closed connection.
  const Case cases[] = {
      {"key", other_key, label},
      {"prologue", band_key, "vostel-suite-companion-activation-label-2"},
  };
  for (const auto& c : cases) {
    auto [initiator, accepted] = handshake(loopback(), {}, {.key = c.key, .prologue = c.prologue});
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error(), "Bandcode klopt niet of verbinding beschadigd") << c.name;
    ASSERT_FALSE(initiator) << c.name;
    EXPECT_EQ(initiator.error(), "Netwerkverbinding onderbroken") << c.name << ": the responder hung up";
  }
}

TEST(WireTest, AcceptsAHandshakePayloadWithinTheBufferAndIgnoresIt) {
  auto pair = raw_pair(Bytes(900, 'p'));
  ASSERT_TRUE(pair.wire) << pair.error;
  // This message differs from the handshake payload, so the read below proves that the payload was
  // not delivered as a message.
  pair.peer.send_chunk(1, R"({"ok":true})");
  auto read = pair.wire->read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Json{{"ok", true}}));
}

TEST(WireTest, RefusesAHandshakeMessageLargerThanTheBuffer) {
  // The 48 bytes taken off are what the handshake message holds besides its payload, so the whole
  // message is one byte longer than the buffer.
  auto pair = raw_pair(Bytes(handshake_buffer_size + 1 - 48, 'p'));
  ASSERT_FALSE(pair.wire);
  EXPECT_EQ(pair.error, "Bandcode klopt niet of verbinding beschadigd");
}

TEST(WireTest, RefusesDamagedAndMalformedMessages) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const char* expected;
  };
  // The cases climb through the layers: frame, authentication, chunk flag, JSON text. Each gets a
  // fresh connection, so an earlier failure cannot influence a later one. In the NUL case the JSON
  // is complete after two bytes, so a parser that stopped at the NUL would accept it.
  const Case cases[] = {
      {"zero-length frame",
       [](RawPeer& peer) { ASSERT_EQ(::send(peer.stream.get(), "\0\0", 2, MSG_NOSIGNAL), 2); },
       "Leeg netwerkframe"},
      {"flipped bit in the body",
       [](RawPeer& peer) {
         auto sealed = peer.send.encrypt({}, bytes_of("\x01{}"));
         (*sealed)[1] ^= 0x04;
         ASSERT_TRUE(frame_write(peer.stream, *sealed));
       },
       "Netwerkbericht niet authentiek"},
      {"flipped bit in the tag",
       [](RawPeer& peer) {
         auto sealed = peer.send.encrypt({}, bytes_of("\x01{}"));
         // The tag follows the ciphertext, so the last byte belongs to it. The case before this
         // one damages the encrypted text instead; both must fail authentication in the same way.
         sealed->back() ^= 0x80;
         ASSERT_TRUE(frame_write(peer.stream, *sealed));
       },
       "Netwerkbericht niet authentiek"},
      {"replayed frame",
       [](RawPeer& peer) {
         // Flag 0 makes the wire go on to a second frame. By then its receive counter has moved
         // on, so the identical bytes no longer authenticate.
         auto sealed = peer.send.encrypt({}, bytes_of(std::string_view("\x00[", 2)));
         ASSERT_TRUE(frame_write(peer.stream, *sealed));
         ASSERT_TRUE(frame_write(peer.stream, *sealed));
       },
       "Netwerkbericht niet authentiek"},
      {"only a flag byte", [](RawPeer& peer) { peer.send_chunk(1, ""); },
       "Netwerkbericht te groot of ongeldig"},
      {"flag 2", [](RawPeer& peer) { peer.send_chunk(2, "{}"); }, "Netwerkbericht te groot of ongeldig"},
      {"not JSON", [](RawPeer& peer) { peer.send_chunk(1, "{\"a\":"); }, "Netwerkgegevens niet herkend"},
      {"a repeated key", [](RawPeer& peer) { peer.send_chunk(1, R"({"a":1,"a":2})"); },
       "Netwerkgegevens niet herkend"},
      {"content after a NUL byte", [](RawPeer& peer) { peer.send_chunk(1, std::string_view("{}\0x", 4)); },
       "Netwerkgegevens niet herkend"},
      {"not JSON across chunks",
       [](RawPeer& peer) {
         // Joined, the chunks read "[1,]", which is not valid JSON because of the trailing comma.
         // The text is judged only after the final chunk is in.
         peer.send_chunk(0, "[1,");
         peer.send_chunk(1, "]");
       },
       "Netwerkgegevens niet herkend"},
      {"peer hung up", [](RawPeer& peer) { peer.stream.reset(); }, "Netwerkverbinding onderbroken"},
  };
  for (const auto& c : cases) {
    auto pair = raw_pair();
    ASSERT_TRUE(pair.wire) << pair.error;
    // Sending first on the same thread works because these few bytes fit in the socket buffer.
    c.send(pair.peer);
    auto read = pair.wire->read();
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.expected) << c.name;
  }
}

TEST(WireTest, AssemblesChunksAndRefusesAMessageThatGrowsPastTheLimit) {
  for (const bool too_long : {false, true}) {
    auto pair = patient_raw_pair();
    ASSERT_TRUE(pair.wire) << pair.error;
    auto read = read_while_peer_sends(pair, [too_long](RawPeer& peer) {
      // The largest message, in the largest chunks a frame holds, then one byte more when asked.
      const std::size_t body = max_frame_body - noise::tag_size - 1;
      std::string text = json_of_size(max_message_size).dump();
      // The closing quote becomes an x and follows later in a chunk of its own. The text is then
      // still valid JSON, one byte over the limit, so its size is the only ground for refusing it.
      if (too_long) text.back() = 'x';
      for (std::size_t offset = 0; offset < text.size(); offset += body) {
        // In the long case no chunk of the loop may be marked final, because the closing quote is
        // still to come.
        const bool last = offset + body >= text.size() && !too_long;
        peer.send_chunk(last ? 1 : 0, std::string_view(text).substr(offset, body));
      }
      if (too_long) peer.send_chunk(1, "\"");
    });
    if (too_long) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Netwerkbericht te groot of ongeldig");
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->get_ref<const std::string&>().size(), max_message_size - 2);
    }
  }
}

TEST(WireTest, ReadsNestingUpToTheReadersLimitAndRefusesTheLargestMessageOfBrackets) {
  const auto brackets = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool read;
  };
  // Depth n takes 2n bytes. The last case therefore stays within the size limit and can be refused
  // for its nesting alone, while the first two pin down the exact depth at which reading stops.
  const Case cases[] = {
      {brackets(vostel::json::max_depth), true},
      {brackets(vostel::json::max_depth + 1), false},
      {brackets(max_message_size / 2), false},
  };
  for (const auto& c : cases) {
    auto pair = patient_raw_pair();
    ASSERT_TRUE(pair.wire) << pair.error;
    auto read = read_while_peer_sends(pair, [&c](RawPeer& peer) {
      const std::size_t body = max_frame_body - noise::tag_size - 1;
      for (std::size_t offset = 0; offset < c.text.size(); offset += body) {
        const bool last = offset + body >= c.text.size();
        peer.send_chunk(last ? 1 : 0, std::string_view(c.text).substr(offset, body));
      }
    });
    ASSERT_EQ(read.has_value(), c.read) << c.text.size();
    if (read) {
      EXPECT_EQ(vostel::json::write_compact(*read), c.text);
    } else {
      EXPECT_EQ(read.error(), "Netwerkgegevens niet herkend");
    }
  }
}

TEST(WireTest, APeerThatStopsMidFrameEndsTheReadAfterTheTimeOut) {
  auto pair = raw_pair();
  ASSERT_TRUE(pair.wire) << pair.error;
  ASSERT_TRUE(pair.wire->set_io_timeout(100ms));
  // The header announces 0x0040, or 64, bytes and three arrive. The peer stays connected, so only
  // the time-out can end the read. The literal is split to keep "abc" out of the hex escape.
  ASSERT_EQ(::send(pair.peer.stream.get(),
                   "\x00\x40"
                   "abc",
                   5, MSG_NOSIGNAL),
            5);
  const auto started = std::chrono::steady_clock::now();
  auto read = pair.wire->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Netwerkframe onderbroken");
  EXPECT_LT(std::chrono::steady_clock::now() - started, handshake_io_timeout) << "the shorter time-out held";
}

TEST(WireTest, RefusesATimeOutOfZero) {
  auto [initiator, responder] = wire_pair();
  // For the socket options SO_RCVTIMEO and SO_SNDTIMEO zero means no time-out at all, so a caller
  // asking for the shortest wait would get an endless one.
  auto set = initiator.set_io_timeout(0ms);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Tunnel kon niet starten");
}

TEST(WireTest, AfterTheDeadlineNeitherSendNorReadTouchesTheSocket) {
  ManualClock time;
  Loopback ends = loopback();
  // The duplicate refers to the same socket, so the test can still count its unread bytes after
  // the server end has moved into the wire.
  FileDescriptor peek_server(::fcntl(ends.server.get(), F_DUPFD_CLOEXEC, 0));
  auto [initiator, accepted] = handshake(std::move(ends), {.clock = time.clock()}, {.clock = time.clock()});
  ASSERT_TRUE(initiator && accepted);

  // The handshake ended at tick zero, so this lands exactly on the deadline, which still counts as
  // in time. The single nanosecond added further down is what passes it.
  time.advance(conversation_limit);
  EXPECT_TRUE(initiator->check()) << "the deadline itself has not passed yet";
  ASSERT_TRUE(initiator->send(Json("in time")));
  // Two length bytes, one flag byte, nine bytes of JSON (seven letters and spaces plus two quotes)
  // and the tag.
  const std::size_t frame = 2 + 1 + std::string_view("\"in time\"").size() + noise::tag_size;
  ASSERT_TRUE(eventually([&] { return queued_bytes(peek_server) == frame; }));

  time.advance(1ns);
  for (const auto& result : {initiator->check(), initiator->send(Json("late"))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Synchronisatie duurde te lang");
  }
  // A complete frame is waiting, yet the read must fail: the deadline is checked before the socket
  // is read, which is why the queue is unchanged afterwards.
  auto read = accepted->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Synchronisatie duurde te lang");
  EXPECT_EQ(queued_bytes(peek_server), frame) << "the frame is still unread, and nothing was added";
}

TEST(WireTest, TheDeadlineIsCheckedBeforeEveryChunk) {
  // Each look at the clock moves it on by 8 s: the handshake ends at 8 s (deadline 23 s), the first chunk
  // is checked at 16 s, the second at 24 s.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  const Clock stepping = [ticks] {
    *ticks += std::chrono::steady_clock::duration(8s).count();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*ticks));
  };
  Loopback ends = loopback();
  FileDescriptor peek_server(::fcntl(ends.server.get(), F_DUPFD_CLOEXEC, 0));
  auto [initiator, accepted] = handshake(std::move(ends), {.clock = stepping});
  ASSERT_TRUE(initiator && accepted);

  // Nobody reads during this send, so what goes out has to fit in the socket buffers. Of the three
  // chunks needed, the deadline lets just the first through.
  auto sent = initiator->send(json_of_size(3 * chunk_size));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Synchronisatie duurde te lang");
  const std::size_t one_frame = 2 + 1 + chunk_size + noise::tag_size;
  EXPECT_TRUE(eventually([&] { return queued_bytes(peek_server) == one_frame; }))
      << "exactly the first chunk went out; queued " << queued_bytes(peek_server);
}

TEST(WireTest, ANonBlockingStreamIsMadeBlockingForTheHandshake) {
  Loopback ends = loopback();
  // Both ends start out non-blocking. If they stayed so, a read made before the other side's
  // message arrived would fail at once instead of waiting.
  for (const FileDescriptor* stream : {&ends.client, &ends.server}) {
    ASSERT_EQ(::fcntl(stream->get(), F_SETFL, ::fcntl(stream->get(), F_GETFL) | O_NONBLOCK), 0);
  }
  auto [initiator, accepted] = handshake(std::move(ends));
  ASSERT_TRUE(initiator) << initiator.error();
  ASSERT_TRUE(accepted) << accepted.error();
}

TEST(WireTest, SendingToAClosedPeerFailsWithoutASignal) {
  auto [initiator, responder] = wire_pair();
  { Wire dropped = std::move(responder); }
  // The first writes may still land in the socket buffer before the peer's reset comes back.
  Result<void> sent;
  // A default result counts as success, so the loop starts and then stops at the first failure;
  // the bound of 100 ends it if none comes. Writing to a reset connection raises SIGPIPE by
  // default, which would kill the process, so reaching the next line is itself part of the proof.
  for (int i = 0; i < 100 && sent; ++i) sent = initiator.send(json_of_size(chunk_size));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Netwerkverbinding onderbroken");
}

TEST(WireTest, AHandshakeFrameLongerThanTheBufferIsRefusedBeforeItsBody) {
  auto [client, server] = loopback();
  const std::uint8_t header[] = {0x04, 0x01};  // 1,025 bytes announced, none of them sent
  // The client stays open and sends nothing more. A responder that waited for the body would run
  // into its time-out, which the 500 ms bound below would reveal.
  ASSERT_EQ(::send(client.get(), header, sizeof header, MSG_NOSIGNAL), 2);
  const auto started = std::chrono::steady_clock::now();
  auto wire = Wire::connect_domain(std::move(server), band_key, false, label);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error(), "Bandcode klopt niet of verbinding beschadigd");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "no wait for a body it will not take";
}

TEST(WireTest, APeerDrippingTheHandshakeLosesItWithinTwoSeconds) {
  auto [client, server] = loopback();
  std::atomic<bool> done = false;
  // One byte of a valid-looking first message every 300 ms: each read alone would be in time.
  std::thread dripper([&, fd = client.get()] {
    const std::uint8_t header[] = {0x00, 0x40};
    std::size_t sent = 0;
    while (!done) {
      const std::uint8_t byte = sent < 2 ? header[sent] : 0x55;
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      // The pause is cut into 10 ms steps so that the thread notices the done flag soon and the
      // join does not hold up the test.
      for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto wire = Wire::connect_domain(std::move(server), band_key, false, label);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  dripper.join();
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error(), "Netwerkframe onderbroken");
  // The lower bound shows that the wire did not give up on the first slow byte, the upper one that
  // arriving bytes do not extend the total time.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2500ms);
}

// The raw peer as initiator against a responder that the test advances by hand.
struct ResponderPair {
  RawPeer peer;
  Responder responder;
};

// Advances the responder once `size` bytes wait for it, so that nothing the peer sent is still on its way.
Result<std::optional<Json>> advance_when_in(Responder& responder, std::size_t size) {
  EXPECT_TRUE(eventually([&] { return queued_bytes(responder.stream()) == size; }));
  return responder.advance();
}

// Failures throw, because the fatal ASSERT macros cannot be used in a function that returns a
// value and a half-built pair would be useless to the test.
ResponderPair responder_pair(Clock clock) {
  auto [client, server] = loopback();
  Responder responder(std::move(server), band_key, label, std::move(clock));
  auto handshake = noise::Handshake::start(noise::Role::initiator, bytes_of(label), band_key);
  if (!handshake) throw std::runtime_error("no handshake state");
  auto first = handshake->write_message({});
  if (!first || !frame_write(client, *first)) throw std::runtime_error("no first handshake message");
  auto answered = advance_when_in(responder, 2 + first->size());
  // Finishing the handshake must not yield a message yet: the optional stays empty and only
  // handshake_done changes.
  if (!answered || *answered || !responder.handshake_done()) throw std::runtime_error("no handshake");
  auto second = frame_read(client);
  if (!second || !handshake->read_message(*second)) throw std::runtime_error("no handshake answer");
  auto transport = handshake->split();
  if (!transport) throw std::runtime_error("no transport");
  return {RawPeer{std::move(client), std::move(transport->send), std::move(transport->receive)},
          std::move(responder)};
}

TEST(ResponderTest, RefusesAnOversizedHandshakeFrameAsSoonAsItsLengthIsIn) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
  };
  // 0x0401 is 1,025 and 0xffff is 65,535, both more than a handshake message may be. In the
  // dripped case the first byte alone leaves the length unknown, so the responder must ask for
  // more and refuse at the second byte.
  const Case cases[] = {
      {"the length alone", {{0x04, 0x01}}},
      {"the length dripped", {{0x04}, {0x01}}},
      {"the length and the start of the body", {{0xff, 0xff, 0x55, 0x55}}},
  };
  for (const auto& c : cases) {
    auto [client, server] = loopback();
    Responder responder(std::move(server), band_key, label);
    // Starts as "no message yet", the state the loop requires before it sends each piece.
    Result<std::optional<Json>> advanced = std::optional<Json>();
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(advanced && !*advanced) << c.name << ": refused before the length was in";
      ASSERT_EQ(::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()));
      advanced = advance_when_in(responder, piece.size());
    }
    ASSERT_FALSE(advanced) << c.name << ": waits for a body it will never take";
    EXPECT_EQ(advanced.error(), "Bandcode klopt niet of verbinding beschadigd") << c.name;
  }
}

TEST(ResponderTest, TheFirstRequestsDeadlineIsCheckedAtEveryFrame) {
  // Each look at the clock moves it on by `step`: the handshake ends at one step, the deadline 15 s later,
  // and each frame is checked at the next step. All frames arrive before the responder reads.
  struct Case {
    const char* name;
    std::chrono::seconds step;
    std::vector<std::string_view> chunks;
    bool in_time;
  };
  // With steps of 16 s the handshake ends at 16 s, the deadline is 31 s and the only frame is
  // checked at 32 s. With steps of 8 s the deadline is 23 s, so the first frame passes at 16 s and
  // the second fails at 24 s. The stopped clock shows that the same two chunks are otherwise
  // accepted.
  const Case cases[] = {
      {"a stopped clock", 0s, {"[1,", "2]"}, true},
      {"one frame after the deadline", 16s, {"[1,2]"}, false},
      {"the second of two frames after the deadline", 8s, {"[1,", "2]"}, false},
  };
  for (const auto& c : cases) {
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    const Clock stepping = [ticks, step = std::chrono::steady_clock::duration(c.step).count()] {
      *ticks += step;
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*ticks));
    };
    auto [peer, responder] = responder_pair(stepping);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      peer.send_chunk(i + 1 == c.chunks.size() ? 1 : 0, c.chunks[i]);
      sent += 2 + 1 + c.chunks[i].size() + noise::tag_size;
    }
    // A single advance has to work through all the queued frames. The total covers each of them,
    // so none can arrive late and leave the message incomplete.
    auto message = advance_when_in(responder, sent);
    if (c.in_time) {
      ASSERT_TRUE(message && *message) << c.name;
      EXPECT_EQ(**message, Json::array({1, 2})) << c.name;
    } else {
      ASSERT_FALSE(message) << c.name << ": taken after the deadline";
      EXPECT_EQ(message.error(), "Synchronisatie duurde te lang") << c.name;
    }
  }
}

}  // namespace
}  // namespace vostel_network::wire
