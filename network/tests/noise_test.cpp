/*
 * Runs both ends of a Noise handshake with a pre-shared key in one process and hands the messages
 * over directly, without a network. The initiator writes first, the responder reads and answers,
 * and once the initiator has read the answer, split gives each side a Transport with one cipher
 * per direction. One test replays a known vector with fixed ephemeral keys; the others use fresh
 * keys and check what must be refused. Each cipher counts its messages, so the order of encrypt
 * and decrypt calls matters.
 */
#include "../src/wire/noise.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vostel/json.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::wire::noise {
namespace {

using vostel::json::Json;

// Takes two digits at a time; the bound i + 1 leaves out a lone last digit, so abc gives the
// single byte ab. A pair such as zz makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A wrong length is recorded as a failure, but the function still returns a key: std::min keeps
// the copy within both buffers and the remaining bytes stay zero.
Key key_from_hex(const std::string& hex) {
  const Bytes bytes = from_hex(hex);
  Key key{};
  EXPECT_EQ(bytes.size(), key.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Both sides use this key unless a test hands the responder another one. Its 64 digits give 32
// bytes, so index 31 is the last.
const Key psk = key_from_hex("54686973206973206d7920417573747269616e20706572737065637469766521");

struct Pair {
  Handshake initiator;
  Handshake responder;
};

// Each side gets its own prologue and key so that a test can make them disagree. Starting succeeds
// even then, because neither side has seen anything of the other; the difference shows at the
// first read. No ephemeral key is passed, so each side draws a fresh one.
Pair pair(std::string_view initiator_prologue, const Key& initiator_psk, std::string_view responder_prologue,
          const Key& responder_psk) {
  auto initiator = Handshake::start(Role::initiator, bytes_of(initiator_prologue), initiator_psk);
  auto responder = Handshake::start(Role::responder, bytes_of(responder_prologue), responder_psk);
  EXPECT_TRUE(initiator && responder);
  return Pair{std::move(*initiator), std::move(*responder)};
}

TEST(NoiseTest, ReproducesThePublishedVectorByteForByte) {
  const Json file = Json::parse(vostel::testing::read_file(VOSTEL_NOISE_VECTOR));
  const Json& vector = file["vectors"][0];
  ASSERT_EQ(vector["protocol_name"], "Noise_NNpsk0_25519_ChaChaPoly_SHA256");
  const Json& messages = vector["messages"];
  ASSERT_EQ(messages.size(), 6u);

  // The fourth argument fixes the ephemeral key. Without it the ciphertexts would differ on each
  // run and could not be compared with the vector.
  auto initiator =
      Handshake::start(Role::initiator, from_hex(vector["init_prologue"]),
                       key_from_hex(vector["init_psks"][0]), key_from_hex(vector["init_ephemeral"]));
  auto responder =
      Handshake::start(Role::responder, from_hex(vector["resp_prologue"]),
                       key_from_hex(vector["resp_psks"][0]), key_from_hex(vector["resp_ephemeral"]));
  ASSERT_TRUE(initiator && responder);

  const auto payload = [&](int i) { return from_hex(messages[i]["payload"]); };
  const auto ciphertext = [&](int i) { return from_hex(messages[i]["ciphertext"]); };

  // The two handshake messages: initiator to responder, then back.
  for (int i = 0; i < 2; ++i) {
    // Message 0 goes from initiator to responder and message 1 the other way, the only order this
    // handshake pattern has.
    Handshake& writer = i == 0 ? *initiator : *responder;
    Handshake& reader = i == 0 ? *responder : *initiator;
    auto sent = writer.write_message(payload(i));
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(*sent, ciphertext(i)) << i;
    auto received = reader.read_message(*sent);
    ASSERT_TRUE(received) << i;
    EXPECT_EQ(*received, payload(i)) << i;
  }

  // Each side has now written one message and read one, which completes the handshake and is
  // needed before split.
  ASSERT_TRUE(initiator->finished() && responder->finished());
  auto initiator_transport = initiator->split();
  auto responder_transport = responder->split();
  ASSERT_TRUE(initiator_transport && responder_transport);
  // The hash covers the prologue and both messages, so equal values show that the two sides saw
  // the same handshake.
  const Bytes hash = from_hex(vector["handshake_hash"]);
  for (const Transport* transport : {&*initiator_transport, &*responder_transport}) {
    EXPECT_EQ(Bytes(transport->handshake_hash.begin(), transport->handshake_hash.end()), hash);
  }

  // Transport messages alternate, starting with the initiator.
  for (int i = 2; i < 6; ++i) {
    // Messages 2 and 4 use the initiator's sending cipher, 3 and 5 the responder's. Each direction
    // thus runs through counters 0 and 1, and its sender is always paired with the other side's
    // receiver.
    const bool from_initiator = i % 2 == 0;
    CipherState& sender = from_initiator ? initiator_transport->send : responder_transport->send;
    CipherState& receiver = from_initiator ? responder_transport->receive : initiator_transport->receive;
    auto sealed = sender.encrypt({}, payload(i));
    ASSERT_TRUE(sealed) << i;
    EXPECT_EQ(*sealed, ciphertext(i)) << i;
    auto opened = receiver.decrypt({}, *sealed);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, payload(i)) << i;
  }
}

// The key is mixed in before the first message and the prologue is part of the hash that its tag
// covers, so a disagreement already breaks the tag of message one.
TEST(NoiseTest, ADifferentKeyOrPrologueFailsOnTheFirstMessage) {
  Key other_psk = psk;
  other_psk[31] ^= 0x01;
  struct Case {
    const char* name;
    std::string_view responder_prologue;
    Key responder_psk;
  };
  const Case cases[] = {
      {"key", "label", other_psk},
      {"prologue", "labeL", psk},
      {"empty prologue", "", psk},
  };
  for (const auto& c : cases) {
    auto [initiator, responder] = pair("label", psk, c.responder_prologue, c.responder_psk);
    auto first = initiator.write_message({});
    ASSERT_TRUE(first) << c.name;
    EXPECT_FALSE(responder.read_message(*first)) << c.name;
    // After a good read it would be the responder's turn to write; after a refused one it must not
    // produce an answer.
    EXPECT_FALSE(responder.write_message({})) << c.name << ": a failed handshake stays failed";
  }
}

TEST(NoiseTest, AnyChangedByteOfAHandshakeMessageIsRefused) {
  for (const bool second_message : {false, true}) {
    // The first and last byte of the 32-byte key, then of the 16-byte tag. Flipping the top bit of
    // byte 31 does not change an X25519 result, so in that case the hash over the key bytes has to
    // catch it.
    for (const std::size_t position : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{47}}) {
      // Each position needs a new pair, because a refused message ends the handshake for good.
      auto [initiator, responder] = pair("label", psk, "label", psk);
      auto first = initiator.write_message({});
      ASSERT_TRUE(first);
      ASSERT_EQ(first->size(), 48u) << "an ephemeral key and the tag of the empty payload";
      if (!second_message) {
        (*first)[position] ^= 0x80;
        EXPECT_FALSE(responder.read_message(*first)) << position;
        continue;
      }
      // The first message must arrive undamaged here, otherwise the responder could not write the
      // second.
      ASSERT_TRUE(responder.read_message(*first));
      auto second = responder.write_message({});
      ASSERT_TRUE(second);
      (*second)[position] ^= 0x80;
      EXPECT_FALSE(initiator.read_message(*second)) << "second message, byte " << position;
    }
  }
}

struct Conversation {
  Transport initiator;
  Transport responder;
};

// Runs the handshake to its end in the required order. Two calls with the same key and label still
// give different transport keys, which the foreign case below depends on.
Conversation conversation() {
  auto [initiator, responder] = pair("label", psk, "label", psk);
  auto first = initiator.write_message({});
  EXPECT_TRUE(first && responder.read_message(*first));
  auto second = responder.write_message({});
  EXPECT_TRUE(second && initiator.read_message(*second));
  auto initiator_transport = initiator.split();
  auto responder_transport = responder.split();
  EXPECT_TRUE(initiator_transport && responder_transport);
  return Conversation{std::move(*initiator_transport), std::move(*responder_transport)};
}

TEST(NoiseTest, TransportRefusesReplayedReorderedAndForeignMessages) {
  struct Case {
    const char* name;
    std::vector<int> arrival;  // indexes into {one, two, foreign}; the last one must be refused
  };
  const Case cases[] = {
      {"replayed", {0, 0}},
      {"reordered", {1}},
      {"skipped back", {0, 1, 0}},
      {"foreign", {2}},
  };
  for (const auto& c : cases) {
    Conversation talk = conversation();
    Conversation other = conversation();
    // The braces evaluate from left to right, so one is sealed with counter 0 and two with counter
    // 1. The foreign message has the same text and counter as the first, which leaves the key as
    // the only difference.
    const Bytes sent[] = {*talk.initiator.send.encrypt({}, bytes_of("one")),
                          *talk.initiator.send.encrypt({}, bytes_of("two")),
                          *other.initiator.send.encrypt({}, bytes_of("one"))};
    // All arrivals but the last must be accepted. For {0, 1, 0} the receiver has moved on to
    // counter 2 when the first message comes back.
    for (std::size_t i = 0; i + 1 < c.arrival.size(); ++i) {
      ASSERT_TRUE(talk.responder.receive.decrypt({}, sent[c.arrival[i]])) << c.name;
    }
    EXPECT_FALSE(talk.responder.receive.decrypt({}, sent[c.arrival.back()])) << c.name;
  }
}

TEST(NoiseTest, AFailedMessageLeavesTheCounterForTheRealOne) {
  Conversation talk = conversation();
  auto sealed = talk.initiator.send.encrypt({}, bytes_of("one"));
  ASSERT_TRUE(sealed);
  Bytes damaged = *sealed;
  damaged.back() ^= 0x01;
  // A refusal must not use up a counter value. If it did, the undamaged message, sealed with
  // counter 0, would be checked against 1 and refused too.
  EXPECT_FALSE(talk.responder.receive.decrypt({}, damaged));
  auto opened = talk.responder.receive.decrypt({}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of("one"));
}

// Key, prologue and payload are equal on both sides of the comparison, so only the ephemeral keys
// can make the messages differ.
TEST(NoiseTest, FreshEphemeralKeysMakeEveryConversationDifferent) {
  auto [a, a_responder] = pair("label", psk, "label", psk);
  auto [b, b_responder] = pair("label", psk, "label", psk);
  auto first_a = a.write_message({});
  auto first_b = b.write_message({});
  ASSERT_TRUE(first_a && first_b);
  EXPECT_NE(*first_a, *first_b);
}

}  // namespace
}  // namespace vostel_network::wire::noise
