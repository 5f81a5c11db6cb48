/*
 * Checks an X32Peer, which plays a mixer over UDP, from its OSC encoding up to USB folders, tape
 * transport, linked settings and scripted changes. A Client sends real datagrams from loopback,
 * while the tests set the peer's switches and read its store and log directly. Since UDP gives no
 * sign that a request was ignored, the tests send a read with a known answer right behind it and
 * look at which reply comes first; ask() packs that up. This depends on the peer handling
 * datagrams in arrival order, so the order of the sends is part of each check.
 */
#include "vostel_testing/x32_peer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vostel/udp_socket.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel::testing {

// gtest finds this by argument-dependent lookup, which an unnamed namespace would hide.
static void PrintTo(const X32Peer::Message& message, std::ostream* out) {
  *out << '"' << message.address << '"';
  // Names the kind with the value, since the integer 1 and the float 1 would otherwise print alike
  // in a failed comparison.
  for (const auto& arg : message.args) {
    if (const auto* number = std::get_if<std::int32_t>(&arg)) {
      *out << " Int(" << *number << ")";
    } else if (const auto* real = std::get_if<float>(&arg)) {
      *out << " Float(" << *real << ")";
    } else {
      *out << " Text(\"" << std::get<std::string>(arg) << "\")";
    }
  }
}

namespace {

using namespace std::chrono_literals;
using Message = X32Peer::Message;
using Value = X32Peer::Value;
using Clock = std::chrono::steady_clock;

// Keeps the raw bytes and the sender, for tests of replies that must not decode or that come from
// another address or port.
struct Reply {
  std::string bytes;
  net::Endpoint sender;
};

// Plays the recorder's side: one socket on loopback, talking to one peer.
class Client {
 public:
  // Port 0 lets the system pick a free one. Failures are thrown, as a constructor has no result to
  // return.
  explicit Client(std::string_view address = "127.0.0.1") {
    auto local = net::Endpoint::ipv4(address, 0);
    if (!local) throw std::runtime_error(local.error());
    auto bound = net::UdpSocket::bind(*local);
    if (!bound) throw std::runtime_error(bound.error());
    socket_.emplace(std::move(*bound));
  }

  // Refuses to send beyond loopback, so no test can reach a real mixer on the network. A failed
  // assertion here ends only this function; the calling test goes on and then misses its reply.
  void send_bytes(std::string_view bytes, std::string_view address, std::uint16_t port) {
    auto to = net::Endpoint::ipv4(address, port);
    ASSERT_TRUE(to && to->is_loopback());
    auto sent = socket_->send_to(bytes, *to);
    ASSERT_TRUE(sent) << sent.error();
  }
  void send(const X32Peer& peer, const Message& message) {
    send_bytes(X32Peer::encode(message), peer.address(), peer.port());
  }

  // Returns nothing both for a timeout and for a socket error.
  std::optional<Reply> receive(std::chrono::milliseconds wait = 2s) {
    if (!socket_->set_receive_timeout(wait)) return std::nullopt;
    // Larger than any UDP payload, so no datagram is cut short.
    std::array<char, 65536> buffer{};
    auto got = socket_->receive(buffer);
    if (!got) return std::nullopt;
    // Built from the received size, because OSC data is full of NUL bytes that would end a plain C
    // string.
    return Reply{std::string(buffer.data(), got->size), got->sender};
  }
  // The next reply, decoded; nothing when none comes or it does not decode.
  std::optional<Message> reply(std::chrono::milliseconds wait = 2s) {
    // Silence and an undecodable reply look the same here; tests that must tell them apart call
    // receive().
    auto got = receive(wait);
    if (!got) return std::nullopt;
    return X32Peer::decode(got->bytes);
  }

  net::UdpSocket& socket() { return *socket_; }

 private:
  // Empty only until the constructor has bound the socket; an object that exists always has one.
  std::optional<net::UdpSocket> socket_;
};

// An address without arguments asks for the value held there.
Message read(std::string address) {
  return {std::move(address), {}};
}
// One argument sets the value. The peer's reply to a read has the same shape, so this also builds
// expected replies.
Message write(std::string address, Value value) {
  return {std::move(address), {std::move(value)}};
}
// The path goes in as text without a leading slash, while the text of the reply starts with one.
Message node(std::string path) {
  return {"/node", {std::move(path)}};
}

// Spells out binary data: each value from 0 to 255 becomes one byte, so 0xFF gives the byte FF
// even where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST(X32Peer, EncodesAndDecodesOsc10Bytes) {
  struct Case {
    const char* name;
    Message message;
    // The strings are built with explicit lengths, because the literals contain NUL bytes. Every
    // text ends in one to four NULs so that it fills a multiple of four: "/xinfo" takes 8 bytes,
    // "abc" takes 4 and "abcd" takes 8, as it still needs its terminator.
    std::string wire;
  };
  const Case cases[] = {
      {"no argument", read("/xinfo"), std::string("/xinfo\0\0,\0\0\0", 12)},
      {"text", node("config/routing/IN"), std::string("/node\0\0\0,s\0\0config/routing/IN\0\0\0", 32)},
      {"int", write("/a", std::int32_t{-1}),
       std::string("/a\0\0,i\0\0", 8) + bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"float", write("/a", 0.75f), std::string("/a\0\0,f\0\0", 8) + bytes({0x3F, 0x40, 0x00, 0x00})},
      {"four texts",
       {"/xinfo", {"", "abc", "abcd", "X32"}},
       std::string("/xinfo\0\0,ssss\0\0\0\0\0\0\0abc\0abcd\0\0\0\0X32\0", 36)},
  };
  // Tests both directions against fixed bytes, so an error made alike in encoding and decoding
  // can't cancel out. Numbers are big-endian: 0.75f is 3F 40 00 00.
  for (const auto& c : cases) {
    EXPECT_EQ(X32Peer::encode(c.message), c.wire) << c.name;
    EXPECT_EQ(X32Peer::decode(c.wire), c.message) << c.name;
  }
}

TEST(X32Peer, DecodesNothingThatIsNotOneWellFormedMessage) {
  struct Case {
    const char* name;
    // Most cases are one small step from a valid message: 7 bytes where the address needs 8, 11
    // where the number ends at 12, or 4 NULs behind a complete message of 12 bytes.
    std::string wire;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no NUL", "/xinfo"},
      {"short padding", std::string("/xinfo\0", 7)},
      {"non-zero padding", std::string("/xinfo\0x,\0\0\0", 12)},
      {"no type tags", std::string("/xinfo\0\0", 8)},
      {"tags without comma", std::string("/a\0\0i\0\0\0\0\0\0\1", 12)},
      {"unknown tag", std::string("/a\0\0,b\0\0\0\0\0\1", 12)},
      {"cut number", std::string("/a\0\0,i\0\0\0\0\0", 11)},
      {"missing text", std::string("/a\0\0,s\0\0", 8)},
      {"extra bytes", std::string("/xinfo\0\0,\0\0\0\0\0\0\0", 16)},
  };
  for (const auto& c : cases) EXPECT_EQ(X32Peer::decode(c.wire), std::nullopt) << c.name;
}

TEST(X32Peer, AnswersLikeAMixerFromItsOwnAddressAndPort) {
  X32Peer peer("127.0.0.2");
  // The fader is the only value set by hand here; the other replies show what a peer holds from
  // the start.
  peer.set_value("/ch/01/mix/fader", 0.5f);
  struct Case {
    Message request;
    Message reply;
  };
  const Case cases[] = {
      {read("/xinfo"), {"/xinfo", {"127.0.0.2", "Podium", "X32RACK", "4.06"}}},
      {node("config/routing/IN"), {"node", {"/config/routing/IN AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4"}}},
      {node("config/routing/PLAY"), {"node", {"/config/routing/PLAY AN1-8 AN9-16 AN17-24 AN25-32 AUX1-4"}}},
      {read("/config/routing/routswitch"), write("/config/routing/routswitch", std::int32_t{0})},
      {read("/-stat/usbmounted"), write("/-stat/usbmounted", std::int32_t{1})},
      {read("/-stat/tape/state"), write("/-stat/tape/state", std::int32_t{0})},
      {read("/-stat/tape/file"), write("/-stat/tape/file", "")},
      {read("/-stat/tape/etime"), write("/-stat/tape/etime", std::int32_t{0})},
      {read("/-stat/tape/rtime"), write("/-stat/tape/rtime", std::int32_t{7200})},
      {read("/ch/01/mix/fader"), write("/ch/01/mix/fader", 0.5f)},
      {read("/config/auxlink/7-8"), write("/config/auxlink/7-8", std::int32_t{1})},
      {read("/config/buslink/9-10"), write("/config/buslink/9-10", std::int32_t{1})},
      {read("/config/buslink/13-14"), write("/config/buslink/13-14", std::int32_t{0})},
      {read("/auxin/08/mix/11/pan"), write("/auxin/08/mix/11/pan", 0.5f)},
      {read("/outputs/rec/02/pos"), write("/outputs/rec/02/pos", std::int32_t{0})},
  };
  Client client;
  for (const auto& c : cases) {
    client.send(peer, c.request);
    auto got = client.receive();
    ASSERT_TRUE(got) << c.request.address;
    EXPECT_EQ(X32Peer::decode(got->bytes), c.reply) << c.request.address;
    EXPECT_EQ(got->sender.host(), "127.0.0.2");
    EXPECT_EQ(got->sender.port(), peer.port());
  }
}

TEST(X32Peer, AnswersWithWhatWasSetMidSession) {
  X32Peer peer;
  Client client;
  peer.set_network_name("FOH");
  peer.set_model("X32P");
  peer.set_firmware("1.13");
  peer.set_ip_text("192.168.1.20");
  // routing_text() gives the whole reply text, path included, for one block prefix: "A" yields
  // A1-8, A9-16, A17-24 and A25-32, followed by AUX1-4.
  peer.set_routing(X32Peer::Node::in, X32Peer::routing_text(X32Peer::Node::in, "A"));
  peer.set_routing(X32Peer::Node::play, X32Peer::routing_text(X32Peer::Node::play, "B"));
  // Replaces the usual reply address "node", which has no slash.
  peer.set_node_reply_address("/node");
  client.send(peer, read("/xinfo"));
  EXPECT_EQ(client.reply(), (Message{"/xinfo", {"192.168.1.20", "FOH", "X32P", "1.13"}}));
  client.send(peer, node("config/routing/IN"));
  EXPECT_EQ(client.reply(), (Message{"/node", {"/config/routing/IN A1-8 A9-16 A17-24 A25-32 AUX1-4"}}));
  client.send(peer, node("config/routing/PLAY"));
  EXPECT_EQ(client.reply(), (Message{"/node", {"/config/routing/PLAY B1-8 B9-16 B17-24 B25-32 AUX1-4"}}));
}

// Datagrams are handled in arrival order, so the first reply to come back after some requests and one
// known read tells which of them were answered, without waiting out a silence.
TEST(X32Peer, AnswersNeitherWritesNorUnknownReads) {
  X32Peer peer;
  // Gives the address a stored value, without which the write below would not be kept.
  peer.set_value("/-usb/dir/maxpos", std::int32_t{3});
  Client client;
  client.send(peer, write("/-usb/dir/maxpos", std::int32_t{5}));
  client.send(peer, read("/-usb/dir/999/name"));
  client.send(peer, node("config/routing/OUT"));
  client.send(peer, write("/-action/recselect", std::int32_t{2}));  // not held, so not stored
  // Two arguments make this neither a read nor a write: it gets no reply, and the stored 5 stays.
  client.send(peer, {"/-usb/dir/maxpos", {std::int32_t{1}, std::int32_t{2}}});
  client.send(peer, read("/-stat/usbmounted"));
  // This reply comes first, so none of the five requests before it was answered.
  EXPECT_EQ(client.reply(), write("/-stat/usbmounted", std::int32_t{1}));
  EXPECT_EQ(peer.value("/-usb/dir/maxpos"), Value(std::int32_t{5}));
  EXPECT_EQ(peer.value("/-action/recselect"), std::nullopt);
}

TEST(X32Peer, StoresWrittenValuesAsTheSwitchesSay) {
  struct Case {
    const char* name;
    std::function<void(X32Peer&)> set;
    Value written;
    // What both the reply and the store must hold afterwards. With 1023 steps, 0.75 falls at
    // 767.25 and lands on step 767, and 767 / 1023 is 0.7497556; 1.0 is step 1023 itself and stays
    // exact. Integers are not quantised.
    Value stored;
  };
  const Case cases[] = {
      {"as written", [](X32Peer&) {}, 0.75f, 0.75f},
      {"other kind", [](X32Peer&) {}, std::int32_t{1}, std::int32_t{1}},
      {"quantised", [](X32Peer& p) { p.quantise_floats(1023); }, 0.75f, 0.7497556f},
      {"quantised on a step", [](X32Peer& p) { p.quantise_floats(1023); }, 1.0f, 1.0f},
      {"ints stay", [](X32Peer& p) { p.quantise_floats(1023); }, std::int32_t{3}, std::int32_t{3}},
      {"ignored", [](X32Peer& p) { p.ignore_writes(true); }, 0.75f, 0.5f},
      {"altered", [](X32Peer& p) { p.alter_writes(Value(0.25f)); }, 0.75f, 0.25f},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    // The starting value is what an ignored write must leave in place. It is a float, so the
    // integer case also shows that a write may change the kind of the value.
    peer.set_value("/ch/01/mix/fader", 0.5f);
    c.set(peer);
    Client client;
    client.send(peer, write("/ch/01/mix/fader", c.written));
    client.send(peer, read("/ch/01/mix/fader"));
    EXPECT_EQ(client.reply(), write("/ch/01/mix/fader", c.stored)) << c.name;
    EXPECT_EQ(peer.value("/ch/01/mix/fader"), c.stored) << c.name;
  }
}

TEST(X32Peer, ShapesRepliesAsTheFaultSwitchesSay) {
  struct Case {
    const char* name;
    std::function<void(X32Peer&)> set;
    std::vector<std::string> wire;  // what comes back, in order, for one "/xinfo"
  };
  const std::string xinfo = X32Peer::encode({"/xinfo", {"127.0.0.1", "Podium", "X32RACK", "4.06"}});
  const std::string stale = X32Peer::encode({"node", {"/config/routing/IN AN1-8"}});
  // Works on its own copy, so the plain reply stays intact for the other cases. Bytes 0 to 7 hold
  // the padded address and the type tags start at 8, so offset 7 is the last padding byte and
  // offset 9 the first tag after the comma.
  auto changed = [](std::string bytes, std::size_t at, char c) {
    bytes[at] = c;
    return bytes;
  };
  const Case cases[] = {
      {"plain", [](X32Peer&) {}, {xinfo}},
      {"stale first",
       [](X32Peer& p) {
         p.precede_replies_with(Message{"node", {"/config/routing/IN AN1-8"}});
       },
       {stale, xinfo}},
      {"bad padding",
       [](X32Peer& p) { p.malform_replies(X32Peer::Malformation::bad_padding); },
       {changed(xinfo, 7, 'x')}},
      {"wrong tag",
       [](X32Peer& p) { p.malform_replies(X32Peer::Malformation::wrong_tag); },
       {changed(xinfo, 9, 'x')}},
      {"extra bytes",
       [](X32Peer& p) { p.malform_replies(X32Peer::Malformation::extra_bytes); },
       {xinfo + std::string(4, '\0')}},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    c.set(peer);
    Client client;
    client.send(peer, read("/xinfo"));
    // Compares raw bytes and not messages, since some of these replies are broken on purpose.
    for (const auto& expected : c.wire) {
      auto got = client.receive();
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->bytes, expected) << c.name;
    }
    // A reply that differs from the plain one must also be undecodable. The stale case ends with
    // the plain reply and is skipped.
    if (c.wire.back() != xinfo) {
      EXPECT_EQ(X32Peer::decode(c.wire.back()), std::nullopt) << c.name;
    }
  }
}

TEST(X32Peer, SilenceDropsAndAnotherPortHoldBackOrMoveTheReplies) {
  X32Peer peer;
  Client client;
  const Message fader = write("/ch/01/mix/fader", 0.5f);
  peer.set_value(fader.address, 0.5f);

  // Silent: logged, and a write still lands, but nothing is answered.
  peer.set_silent(true);
  client.send(peer, read("/xinfo"));
  client.send(peer, write(fader.address, 0.25f));
  // Both datagrams must be logged before the silence ends, or the peer might handle them
  // afterwards and answer.
  ASSERT_TRUE(peer.wait_for_count(2, 5s));
  peer.set_silent(false);
  // The value 0.25 was written during the silence, so this read shows that the write was stored.
  client.send(peer, read(fader.address));
  EXPECT_EQ(client.reply(), write(fader.address, 0.25f));

  // The replies to "/xinfo" and to the node request are the two that get lost, so the first to
  // arrive belongs to the third request.
  peer.drop_replies(2);
  client.send(peer, read("/xinfo"));
  client.send(peer, node("config/routing/IN"));
  client.send(peer, read(fader.address));
  EXPECT_EQ(client.reply(), write(fader.address, 0.25f));

  peer.reply_from_other_port(true);
  client.send(peer, read(fader.address));
  auto got = client.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender.port(), peer.other_port());
  EXPECT_NE(peer.other_port(), peer.port());
  EXPECT_EQ(X32Peer::decode(got->bytes), write(fader.address, 0.25f));
}

TEST(X32Peer, LogsEveryDatagramInArrivalOrder) {
  X32Peer peer;
  Client client;
  // Well padded, but with an unknown type tag, so it is logged without a message and with its
  // bytes unchanged.
  const std::string garbage("/x\0\0,q\0\0", 8);
  client.send(peer, read("/xinfo"));
  client.send_bytes(garbage, peer.address(), peer.port());
  client.send(peer, write("/-stat/tape/state", std::int32_t{4}));
  client.send(peer, read("/xinfo"));
  // The second "/xinfo" is the last of the four datagrams sent, so once it is logged the three
  // before it are too.
  ASSERT_TRUE(peer.wait_for_count("/xinfo", 2, 5s));

  auto log = peer.received();
  ASSERT_EQ(log.size(), 4u);
  const std::optional<Message> expected[] = {read("/xinfo"), std::nullopt,
                                             write("/-stat/tape/state", std::int32_t{4}), read("/xinfo")};
  auto client_port = client.socket().local_endpoint()->port();
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].message, expected[i]) << i;
    EXPECT_EQ(log[i].sender.host(), "127.0.0.1") << i;
    EXPECT_EQ(log[i].sender.port(), client_port) << i;
    EXPECT_FALSE(log[i].broadcast) << i;
    if (i > 0) {
      EXPECT_LE(log[i - 1].arrival, log[i].arrival) << i;
    }
  }
  EXPECT_EQ(log[1].bytes, garbage);
  EXPECT_EQ(log[2].bytes, X32Peer::encode(write("/-stat/tape/state", std::int32_t{4})));
  EXPECT_EQ(peer.received("/xinfo").size(), 2u);
  EXPECT_EQ(peer.value("/-stat/tape/state"), Value(std::int32_t{4}));
  // No fifth datagram was sent, so the wait must run out and say so.
  EXPECT_FALSE(peer.wait_for_count(5, 10ms));
}

TEST(X32Peer, SharesAPortAcrossLoopbackAddressesAndAnswersABroadcast) {
  X32Peer first("127.0.0.2", 0, X32Peer::Broadcasts::heard);
  // Takes the port the system gave the first peer. The two can share it because their addresses
  // differ, and a broadcast to that port reaches both.
  X32Peer second("127.0.0.3", first.port(), X32Peer::Broadcasts::heard);
  second.set_network_name("Podium 2");
  // Only a loopback address is accepted, and the same address and port can't be taken twice, even
  // though sharing the port across addresses is allowed.
  EXPECT_THROW(X32Peer("192.168.1.20"), std::runtime_error);
  EXPECT_THROW(X32Peer("127.0.0.2", first.port()), std::runtime_error);

  Client client;
  // The system refuses to send to a broadcast address from a socket without this option.
  ASSERT_TRUE(client.socket().set_broadcast(true));
  client.send_bytes(X32Peer::encode(read("/xinfo")), "127.255.255.255", first.port());
  // Keyed by sender, as the two answers may come in either order.
  std::map<std::string, Message> answers;
  for (int i = 0; i < 2; ++i) {
    auto got = client.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->sender.port(), first.port());
    // An undecodable answer becomes an empty message, which then fails the comparison below.
    answers[got->sender.host()] = X32Peer::decode(got->bytes).value_or(Message{});
  }
  EXPECT_EQ(answers["127.0.0.2"], (Message{"/xinfo", {"127.0.0.2", "Podium", "X32RACK", "4.06"}}));
  EXPECT_EQ(answers["127.0.0.3"], (Message{"/xinfo", {"127.0.0.3", "Podium 2", "X32RACK", "4.06"}}));
  for (const X32Peer* peer : {&first, &second}) {
    auto log = peer->received();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].broadcast);
  }
}

// The reply to one request, or nothing when the peer does not answer it: a known read sent right behind
// it comes back first then, as datagrams are handled in arrival order.
std::optional<Message> ask(Client& client, const X32Peer& peer, const Message& request) {
  // Not meant for "/xinfo" itself, whose reply would be taken for the marker. Each call also adds
  // an "/xinfo" to the peer's log, which matters to switches that count datagrams.
  client.send(peer, request);
  client.send(peer, read("/xinfo"));
  auto first = client.reply();
  if (!first || first->address == "/xinfo") return std::nullopt;
  // The marker's reply has to be taken off the socket too, or the next call would read it first
  // and report no answer.
  auto sentinel = client.reply();
  EXPECT_TRUE(sentinel && sentinel->address == "/xinfo") << request.address;
  return first;
}

// The tree maps each folder's path to its listing, with "" for the top. Folder names stand in
// brackets, every folder below the top starts with "[..]", a trailing slash makes an empty folder,
// a leading one is dropped, and a path given twice is listed once. "a/b/c/" creates "a", "a/b" and
// "a/b/c".
TEST(X32Peer, BuildsAStickFromPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    X32Peer::Folders folders;
  };
  const Case cases[] = {
      {"empty stick", {}, {{"", {}}}},
      {"sample folder",
       {"VOSTEL-Samples/BRQ_ABC123.wav", "top.wav", "/VOSTEL-Samples/two.wav"},
       {{"", {"[VOSTEL-Samples]", "top.wav"}}, {"VOSTEL-Samples", {"[..]", "BRQ_ABC123.wav", "two.wav"}}}},
      {"empty folders and a chain",
       {"EMPTY/", "a/b/c/", "a/x.wav", "a/x.wav"},
       {{"", {"[EMPTY]", "[a]"}},
        {"EMPTY", {"[..]"}},
        {"a", {"[..]", "[b]", "x.wav"}},
        {"a/b", {"[..]", "[c]"}},
        {"a/b/c", {"[..]"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(X32Peer::usb_tree(c.paths), c.folders) << c.name;
}

TEST(X32Peer, ListsTheCurrentUsbFolderByIndex) {
  auto tree = X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav", "REC/take.wav", "top.wav"});
  // Written straight into the map, so this folder has no "[..]" and is not listed at the top:
  // entry 513 is exactly f513.wav, and the top still counts 3.
  for (int i = 1; i <= 513; ++i) tree["BIG"].push_back("f" + std::to_string(i) + ".wav");
  const std::optional<Message> none;
  struct Case {
    const char* name;
    std::string folder;
    // Left empty by cases that change nothing.
    std::function<void(X32Peer&)> set;
    Message request;
    std::optional<Message> reply;
  };
  const Case cases[] = {
      {"top count", "", {}, read("/-usb/dir/maxpos"), write("/-usb/dir/maxpos", std::int32_t{3})},
      {"top first", "", {}, read("/-usb/dir/001/name"), write("/-usb/dir/001/name", "[VOSTEL-Samples]")},
      {"top last", "", {}, read("/-usb/dir/003/name"), write("/-usb/dir/003/name", "top.wav")},
      {"index 0", "", {}, read("/-usb/dir/000/name"), none},
      {"past the end", "", {}, read("/-usb/dir/004/name"), none},
      {"not three digits", "", {}, read("/-usb/dir/1/name"), none},
      {"not digits", "", {}, read("/-usb/dir/0a1/name"), none},
      {"a write", "", {}, write("/-usb/dir/maxpos", std::int32_t{9}), none},
      {"sub-folder parent",
       "VOSTEL-Samples",
       {},
       read("/-usb/dir/001/name"),
       write("/-usb/dir/001/name", "[..]")},
      {"sub-folder file",
       "VOSTEL-Samples",
       {},
       read("/-usb/dir/002/name"),
       write("/-usb/dir/002/name", "BRQ_ABC123.wav")},
      {"513 entries", "BIG", {}, read("/-usb/dir/maxpos"), write("/-usb/dir/maxpos", std::int32_t{513})},
      {"entry 513", "BIG", {}, read("/-usb/dir/513/name"), write("/-usb/dir/513/name", "f513.wav")},
      {"folder not on the stick",
       "GONE",
       {},
       read("/-usb/dir/maxpos"),
       write("/-usb/dir/maxpos", std::int32_t{0})},
      {"unmounted count", "", [](X32Peer& p) { p.set_value("/-stat/usbmounted", std::int32_t{0}); },
       read("/-usb/dir/maxpos"), write("/-usb/dir/maxpos", std::int32_t{0})},
      {"unmounted name", "", [](X32Peer& p) { p.set_value("/-stat/usbmounted", std::int32_t{0}); },
       read("/-usb/dir/001/name"), none},
      {"store takes over", "", [](X32Peer& p) { p.set_value("/-usb/dir/maxpos", std::int32_t{-1}); },
       read("/-usb/dir/maxpos"), write("/-usb/dir/maxpos", std::int32_t{-1})},
  };
  // A peer that was never given a stick reports a count of 0 and still answers.
  X32Peer fresh;
  Client client;
  EXPECT_EQ(ask(client, fresh, read("/-usb/dir/maxpos")), write("/-usb/dir/maxpos", std::int32_t{0}));
  for (const auto& c : cases) {
    X32Peer peer;
    peer.set_usb(tree, c.folder);
    // Calling an empty std::function would throw.
    if (c.set) c.set(peer);
    EXPECT_EQ(ask(client, peer, c.request), c.reply) << c.name;
    // Reads never move the current folder, and even one that is not on the stick stays set.
    EXPECT_EQ(peer.usb_folder(), c.folder) << c.name;
  }
}

// Follows one peer through a chain of selections, each starting where the last one ended. Indexes
// count from 1: a folder entry moves into that folder, "[..]" moves up, and a file entry sets the
// tape file. Moving between folders leaves the tape file alone.
TEST(X32Peer, RecselectWalksTheFoldersAndSelectsTheTapeFile) {
  // The top then lists [VOSTEL-Samples], [a] and top.wav as entries 1 to 3; the lines below add
  // more by hand.
  auto tree = X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav", "a/b/c/deep.wav", "top.wav"});
  tree[""].push_back("[MISSING]");           // 4
  tree[""].push_back("[VOSTEL-Samples]");    // 5, the same folder again
  tree["VOSTEL-Samples"].push_back("[..]");  // 3, a second way up
  struct Step {
    // The float and the text both name entry 2, which as an integer would enter "a", so they show
    // that only an integer selects.
    Value selected;
    std::string folder;  // current afterwards
    std::string file;    // "/-stat/tape/file" afterwards
  };
  const Step steps[] = {
      {std::int32_t{1}, "VOSTEL-Samples", ""},
      {std::int32_t{2}, "VOSTEL-Samples", "VOSTEL-Samples/BRQ_ABC123.wav"},
      {std::int32_t{3}, "", "VOSTEL-Samples/BRQ_ABC123.wav"},
      {std::int32_t{5}, "VOSTEL-Samples", "VOSTEL-Samples/BRQ_ABC123.wav"},
      {std::int32_t{1}, "", "VOSTEL-Samples/BRQ_ABC123.wav"},
      {std::int32_t{3}, "", "top.wav"},
      {std::int32_t{4}, "", "top.wav"},  // "[MISSING]" is no folder on the stick
      {std::int32_t{0}, "", "top.wav"},
      {std::int32_t{6}, "", "top.wav"},
      {std::int32_t{-1}, "", "top.wav"},
      {2.0f, "", "top.wav"},
      {"2", "", "top.wav"},
      {std::int32_t{2}, "a", "top.wav"},
      {std::int32_t{2}, "a/b", "top.wav"},
      {std::int32_t{2}, "a/b/c", "top.wav"},
      {std::int32_t{2}, "a/b/c", "a/b/c/deep.wav"},
      {std::int32_t{1}, "a/b", "a/b/c/deep.wav"},
  };
  X32Peer peer;
  peer.set_usb(tree);
  Client client;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    // A selection is never answered, whether it has an effect or not, so its result is read from
    // the folder and the tape file.
    EXPECT_EQ(ask(client, peer, write("/-action/recselect", step.selected)), std::nullopt) << i;
    EXPECT_EQ(peer.usb_folder(), step.folder) << i;
    EXPECT_EQ(ask(client, peer, read("/-stat/tape/file")), write("/-stat/tape/file", step.file)) << i;
  }
  EXPECT_EQ(peer.received("/-action/recselect").size(), std::size(steps));
  // The writes are logged but leave no stored value behind.
  EXPECT_EQ(peer.value("/-action/recselect"), std::nullopt);

  // Without a stick nothing is selected; with it back, the folder is where it was.
  peer.set_value("/-stat/usbmounted", std::int32_t{0});
  EXPECT_EQ(ask(client, peer, write("/-action/recselect", std::int32_t{1})), std::nullopt);
  // Entry 1 would have moved up to "a", so the unchanged folder shows that the selection was
  // ignored. The same write does move up once the stick is back.
  EXPECT_EQ(peer.usb_folder(), "a/b");
  peer.set_value("/-stat/usbmounted", std::int32_t{1});
  EXPECT_EQ(ask(client, peer, write("/-action/recselect", std::int32_t{1})), std::nullopt);
  EXPECT_EQ(peer.usb_folder(), "a");
}

TEST(X32Peer, SwitchesHoldTheFolderOrChangeItsListingBetweenReads) {
  const auto tree = X32Peer::usb_tree({"REC/a.wav", "REC/b.wav", "REC/c.wav"});
  // Two entries where the tree's folder has four ("[..]" and three files), so the count alone
  // tells which listing is in use.
  const std::vector<std::string> changed = {"[..]", "x.wav"};
  struct Case {
    const char* name;
    std::function<void(X32Peer&)> set;
    // Sent in turn through ask(); the reply at the same index belongs to each, with nothing for a
    // request that must stay unanswered. In the full listing case the read of entry 4 sets off the
    // change yet still returns the old "c.wav"; after it the count is 2 and entry 4 is gone.
    std::vector<Message> requests;
    std::vector<std::optional<Message>> replies;
    std::string folder;
  };
  const Case cases[] = {
      {"recselect ignored",
       [](X32Peer& p) { p.ignore_recselect(true); },
       {write("/-action/recselect", std::int32_t{1}), read("/-usb/dir/maxpos")},
       {std::nullopt, write("/-usb/dir/maxpos", std::int32_t{4})},
       "REC"},
      {"after a full listing",
       [&](X32Peer& p) { p.change_usb_listing_after(1, changed, "/-usb/dir/004/name"); },
       {read("/-usb/dir/maxpos"), read("/-usb/dir/001/name"), read("/-stat/tape/state"),
        read("/-usb/dir/004/name"), read("/-usb/dir/maxpos"), read("/-usb/dir/002/name"),
        read("/-usb/dir/004/name")},
       {write("/-usb/dir/maxpos", std::int32_t{4}), write("/-usb/dir/001/name", "[..]"),
        write("/-stat/tape/state", std::int32_t{0}), write("/-usb/dir/004/name", "c.wav"),
        write("/-usb/dir/maxpos", std::int32_t{2}), write("/-usb/dir/002/name", "x.wav"), std::nullopt},
       "REC"},
      // ask() sends an "/xinfo" behind each request: the change comes after the first of those.
      {"after any datagrams",
       [&](X32Peer& p) { p.change_usb_listing_after(2, changed); },
       {read("/-usb/dir/maxpos"), read("/-usb/dir/002/name"), read("/-usb/dir/maxpos")},
       {write("/-usb/dir/maxpos", std::int32_t{4}), write("/-usb/dir/002/name", "x.wav"),
        write("/-usb/dir/maxpos", std::int32_t{2})},
       "REC"},
      {"at once",
       [&](X32Peer& p) { p.change_usb_listing_after(0, changed, "/-usb/dir/maxpos"); },
       {read("/-usb/dir/maxpos")},
       {write("/-usb/dir/maxpos", std::int32_t{2})},
       "REC"},
      {"a later call replaces",
       [&](X32Peer& p) {
         // Were this first call still armed, the second count read would give 2 and not 4.
         p.change_usb_listing_after(1, changed, "/-usb/dir/maxpos");
         // An empty listing counts as 0, without even a "[..]". The read of entry 1 that sets off
         // the change still sees the old one.
         p.change_usb_listing_after(1, {}, "/-usb/dir/001/name");
       },
       {read("/-usb/dir/maxpos"), read("/-usb/dir/maxpos"), read("/-usb/dir/001/name"),
        read("/-usb/dir/maxpos")},
       {write("/-usb/dir/maxpos", std::int32_t{4}), write("/-usb/dir/maxpos", std::int32_t{4}),
        write("/-usb/dir/001/name", "[..]"), write("/-usb/dir/maxpos", std::int32_t{0})},
       "REC"},
      {"the changed listing is walked",
       [&](X32Peer& p) { p.change_usb_listing_after(0, changed); },
       {write("/-action/recselect", std::int32_t{2}), read("/-stat/tape/file"),
        write("/-action/recselect", std::int32_t{1}), read("/-usb/dir/maxpos")},
       {std::nullopt, write("/-stat/tape/file", "REC/x.wav"), std::nullopt,
        write("/-usb/dir/maxpos", std::int32_t{1})},
       ""},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    peer.set_usb(tree, "REC");
    c.set(peer);
    Client client;
    // The loop below uses one index for both lists, so they must be equally long.
    ASSERT_EQ(c.requests.size(), c.replies.size()) << c.name;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(ask(client, peer, c.requests[i]), c.replies[i]) << c.name << " " << i;
    }
    EXPECT_EQ(peer.usb_folder(), c.folder) << c.name;
  }
}

// Values set by the test come back unchanged, with negative times and the limits of a 32-bit
// integer neither clamped nor rejected.
TEST(X32Peer, ReportsTheTapeStatusAsSet) {
  struct Case {
    const char* address;
    Value value;
  };
  const Case cases[] = {
      {"/-stat/tape/state", std::int32_t{4}},
      {"/-stat/tape/state", std::int32_t{6}},
      {"/-stat/tape/file", "REC/2024/take 1.wav"},
      {"/-stat/tape/etime", std::int32_t{std::numeric_limits<std::int32_t>::max()}},
      {"/-stat/tape/etime", std::int32_t{-5}},
      {"/-stat/tape/rtime", std::int32_t{-3}},
      {"/-stat/tape/rtime", std::int32_t{std::numeric_limits<std::int32_t>::min()}},
      {"/-stat/usbmounted", std::int32_t{0}},
  };
  X32Peer peer;
  Client client;
  for (const auto& c : cases) {
    // The cases share one peer, but each sets its address just before reading it, so earlier
    // values don't matter.
    peer.set_value(c.address, c.value);
    EXPECT_EQ(ask(client, peer, read(c.address)), write(c.address, c.value)) << c.address;
  }
}

// Also serves as the expected reply to a read of the state, since both have the same form.
Message tape_command(std::int32_t state) {
  return write("/-stat/tape/state", state);
}
Message recselect(std::int32_t index) {
  return write("/-action/recselect", index);
}

// Runs one long session on a single peer, so each step depends on the state, file and listing left
// by the ones before it; moving or dropping a step changes the later results. The steps show 0 for
// stopped, 2 for playing, 3 for a paused recording and 4 for recording.
TEST(X32Peer, TransportMovesAsCommandsSelectionsAndThePeopleAtTheMixerSay) {
  struct Step {
    const char* name;
    std::function<void(X32Peer&)> on_mixer;
    // Empty when the step happens on the mixer alone and no datagram is sent.
    std::optional<Message> sent;
    std::int32_t state;  // afterwards
    // The tape file afterwards. Automatic names take the next free number: R_001.wav is on the
    // stick, so the first take is R_002.wav, and after take.wav the count goes on with R_003.wav.
    // Recording again during a take, or after its pause, keeps the same file.
    std::string file;
  };
  const auto nothing = [](X32Peer&) {};
  // "REC" lists "[..]", "R_001.wav", "song.wav", and each take at its end.
  const Step steps[] = {
      {"play without a file", nothing, tape_command(2), 0, ""},
      {"record skips a listed name", nothing, tape_command(4), 4, "REC/R_002.wav"},
      {"record while recording", nothing, tape_command(4), 4, "REC/R_002.wav"},
      {"stop", nothing, tape_command(0), 0, "REC/R_002.wav"},
      {"a selected file plays", nothing, recselect(3), 2, "REC/song.wav"},
      {"stop on the mixer", [](X32Peer& p) { p.stop_on_mixer(); }, std::nullopt, 0, "REC/song.wav"},
      {"play the selected file", nothing, tape_command(2), 2, "REC/song.wav"},
      {"select the take while playing", nothing, recselect(4), 2, "REC/R_002.wav"},
      {"record with a set name", [](X32Peer& p) { p.set_next_record_name("take.wav"); }, tape_command(4), 4,
       "REC/take.wav"},
      {"record pause as written", nothing, tape_command(3), 3, "REC/take.wav"},
      {"record goes on after a pause", nothing, tape_command(4), 4, "REC/take.wav"},
      {"a float is no command", nothing, write("/-stat/tape/state", 0.0f), 4, "REC/take.wav"},
      {"no such state", nothing, tape_command(7), 4, "REC/take.wav"},
      {"stop on the mixer ends a take", [](X32Peer& p) { p.stop_on_mixer(); }, std::nullopt, 0,
       "REC/take.wav"},
      {"ignored", [](X32Peer& p) { p.ignore_writes(true); }, tape_command(4), 0, "REC/take.wav"},
      {"altered into play",
       [](X32Peer& p) {
         // Writes count again from here, but each is stored as 2. The record command therefore
         // plays the current file and starts no take.
         p.ignore_writes(false);
         p.alter_writes(Value(std::int32_t{2}));
       },
       tape_command(4), 2, "REC/take.wav"},
      {"names count on", [](X32Peer& p) { p.alter_writes(std::nullopt); }, tape_command(4), 4,
       "REC/R_003.wav"},
      {"stop", nothing, tape_command(0), 0, "REC/R_003.wav"},
      {"no stick, no record", [](X32Peer& p) { p.set_value("/-stat/usbmounted", std::int32_t{0}); },
       tape_command(4), 0, "REC/R_003.wav"},
      {"no stick, no play", nothing, tape_command(2), 0, "REC/R_003.wav"},
  };
  X32Peer peer;
  peer.set_usb(X32Peer::usb_tree({"REC/R_001.wav", "REC/song.wav"}), "REC");
  Client client;
  for (const auto& step : steps) {
    // The change on the mixer comes first, so the command that follows already meets it.
    step.on_mixer(peer);
    if (step.sent) {
      EXPECT_EQ(ask(client, peer, *step.sent), std::nullopt) << step.name;
    }
    // Read back after every step, so a command that should do nothing is checked as well.
    EXPECT_EQ(ask(client, peer, read("/-stat/tape/state")), write("/-stat/tape/state", step.state))
        << step.name;
    EXPECT_EQ(ask(client, peer, read("/-stat/tape/file")), write("/-stat/tape/file", step.file)) << step.name;
  }
  // The last steps took the stick away, and without it the listing counts as empty.
  peer.set_value("/-stat/usbmounted", std::int32_t{1});
  const std::vector<std::string> listing = {"[..]",      "R_001.wav", "song.wav",
                                            "R_002.wav", "take.wav",  "R_003.wav"};
  // Three entries at the start plus three takes. The commands that were ignored, repeated or sent
  // without a stick added none.
  EXPECT_EQ(ask(client, peer, read("/-usb/dir/maxpos")), write("/-usb/dir/maxpos", std::int32_t{6}));
  for (std::size_t i = 0; i < listing.size(); ++i) {
    // Entry names need exactly three digits; two fixed zeros are enough because the listing has
    // only six entries.
    auto address = "/-usb/dir/00" + std::to_string(i + 1) + "/name";
    EXPECT_EQ(ask(client, peer, read(address)), write(address, listing[i])) << i;
  }
}

// Recording starts at once, but the take's name and its entry in the listing appear only when the
// delay is over. A delay of 0 shows both immediately.
TEST(X32Peer, ATakesFileShowsOnceTheRecordDelayHasPassed) {
  struct Case {
    std::chrono::milliseconds delay;
    std::string folder;
    std::string shown;  // the take's path once shown
  };
  const Case cases[] = {
      {0ms, "REC", "REC/R_001.wav"},
      {400ms, "REC", "REC/R_001.wav"},
      {400ms, "", "R_001.wav"},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    peer.set_usb(X32Peer::usb_tree({"REC/old.wav", "top.wav"}), c.folder);
    // Sets an older file, so the reads during the delay have a known name to return.
    peer.set_value("/-stat/tape/file", "REC/old.wav");
    peer.set_record_delay(c.delay);
    Client client;
    EXPECT_EQ(ask(client, peer, tape_command(4)), std::nullopt);
    // Takes the time at which the peer received the command. It is the first entry for this
    // address; the reads of the state that follow are logged under the same one.
    const auto commanded = peer.received("/-stat/tape/state").at(0).arrival;
    const Message file_before =
        write("/-stat/tape/file", c.delay > 0ms ? std::string("REC/old.wav") : c.shown);
    // Both folders start with two entries: "[..]" and old.wav in "REC", "[REC]" and top.wav at the
    // top. The take makes three.
    const Message count_before = write("/-usb/dir/maxpos", std::int32_t{c.delay > 0ms ? 2 : 3});
    EXPECT_EQ(ask(client, peer, read("/-stat/tape/state")), tape_command(4)) << c.shown;
    // This read and the next must reach the peer before the delay ends, which is why it is as long
    // as 400 ms.
    EXPECT_EQ(ask(client, peer, read("/-stat/tape/file")), file_before) << c.shown;
    EXPECT_EQ(ask(client, peer, read("/-usb/dir/maxpos")), count_before) << c.shown;

    ASSERT_TRUE(eventually([&] {
      return ask(client, peer, read("/-stat/tape/file")) == write("/-stat/tape/file", c.shown);
    })) << c.shown;
    // The name may not show early. The time is taken after it was seen, so a slow poll can only
    // make the span longer.
    EXPECT_GE(Clock::now() - commanded, c.delay) << c.shown;
    EXPECT_EQ(ask(client, peer, read("/-usb/dir/003/name")), write("/-usb/dir/003/name", "R_001.wav"))
        << c.shown;
  }
}

// Inputs 7 and 8 are linked in a new peer, as are some bus pairs. A write to one member is carried
// to its partners, so a send level on a linked input and a linked bus pair reaches four settings:
// two inputs times two buses.
TEST(X32Peer, LinkedSettingsFollowAWriteOrAChangeOnTheMixer) {
  // How the change is made: by a datagram, by a hand on the mixer, or by the test's direct setter,
  // which alone does not follow the links.
  enum class By { write, on_mixer, set_value };
  struct Case {
    const char* name;
    std::function<void(X32Peer&)> set;
    By by;
    Message change;
    std::map<std::string, Value> expected;  // afterwards, including some that must not change
  };
  const auto nothing = [](X32Peer&) {};
  // Breaks the input link only; the bus links stay, so a send still reaches both buses of the same
  // input.
  const auto aux_unlinked = [](X32Peer& p) { p.set_value("/config/auxlink/7-8", std::int32_t{0}); };
  const Case cases[] = {
      {"aux and bus pair linked",
       nothing,
       By::write,
       write("/auxin/07/mix/01/level", 0.75f),
       {{"/auxin/07/mix/01/level", 0.75f},
        {"/auxin/08/mix/01/level", 0.75f},
        {"/auxin/07/mix/02/level", 0.75f},
        {"/auxin/08/mix/02/level", 0.75f},
        {"/auxin/07/mix/03/level", 0.0f}}},
      {"from the even members",
       nothing,
       By::write,
       write("/auxin/08/mix/12/on", std::int32_t{1}),
       {{"/auxin/07/mix/11/on", std::int32_t{1}},
        {"/auxin/08/mix/11/on", std::int32_t{1}},
        {"/auxin/07/mix/12/on", std::int32_t{1}},
        {"/auxin/08/mix/12/on", std::int32_t{1}},
        {"/auxin/07/mix/10/on", std::int32_t{0}}}},
      {"bus pair 7-8 not linked",
       nothing,
       By::write,
       write("/auxin/07/mix/07/on", std::int32_t{1}),
       {{"/auxin/07/mix/07/on", std::int32_t{1}},
        {"/auxin/08/mix/07/on", std::int32_t{1}},
        {"/auxin/07/mix/08/on", std::int32_t{0}},
        {"/auxin/08/mix/08/on", std::int32_t{0}}}},
      {"aux not linked",
       aux_unlinked,
       By::write,
       write("/auxin/07/mix/fader", 0.37438905f),
       {{"/auxin/07/mix/fader", 0.37438905f}, {"/auxin/08/mix/fader", 0.0f}}},
      {"aux not linked, bus pair linked",
       aux_unlinked,
       By::write,
       write("/auxin/08/mix/05/level", 0.75f),
       {{"/auxin/08/mix/05/level", 0.75f},
        {"/auxin/08/mix/06/level", 0.75f},
        {"/auxin/07/mix/05/level", 0.0f},
        {"/auxin/07/mix/06/level", 0.0f}}},
      {"pan is each input's own",
       nothing,
       By::write,
       write("/auxin/07/mix/01/pan", 0.0f),
       {{"/auxin/07/mix/01/pan", 0.0f}, {"/auxin/08/mix/01/pan", 0.5f}}},
      {"type and pan follow are carried",
       nothing,
       By::write,
       write("/auxin/08/mix/09/type", std::int32_t{4}),
       {{"/auxin/07/mix/09/type", std::int32_t{4}}, {"/auxin/08/mix/09/type", std::int32_t{4}}}},
      {"the stored value is carried",
       [](X32Peer& p) { p.quantise_floats(1023); },
       By::write,
       write("/auxin/07/mix/fader", 0.75f),
       {{"/auxin/07/mix/fader", 0.7497556f}, {"/auxin/08/mix/fader", 0.7497556f}}},
      {"an ignored write carries nothing",
       [](X32Peer& p) {
         // Gives the partner a value of its own, so that carrying either the refused 0.75 or the
         // old 0.0 across would show.
         p.set_value("/auxin/08/mix/fader", 0.5f);
         p.ignore_writes(true);
       },
       By::write,
       write("/auxin/07/mix/fader", 0.75f),
       {{"/auxin/07/mix/fader", 0.0f}, {"/auxin/08/mix/fader", 0.5f}}},
      {"a channel's sends follow the bus link",
       [](X32Peer& p) {
         // Both sends start at 0, so the value 1 on bus 1 can only have come over the link from
         // bus 2.
         p.set_value("/ch/01/mix/01/on", std::int32_t{0});
         p.set_value("/ch/01/mix/02/on", std::int32_t{0});
       },
       By::write,
       write("/ch/01/mix/02/on", std::int32_t{1}),
       {{"/ch/01/mix/01/on", std::int32_t{1}}, {"/ch/01/mix/02/on", std::int32_t{1}}}},
      {"on the mixer",
       nothing,
       By::on_mixer,
       write("/auxin/08/mix/03/level", 0.5f),
       {{"/auxin/07/mix/03/level", 0.5f},
        {"/auxin/08/mix/03/level", 0.5f},
        {"/auxin/07/mix/04/level", 0.5f},
        {"/auxin/08/mix/04/level", 0.5f}}},
      {"set_value is not carried",
       nothing,
       By::set_value,
       write("/auxin/07/mix/fader", 0.5f),
       {{"/auxin/07/mix/fader", 0.5f}, {"/auxin/08/mix/fader", 0.0f}}},
      {"links ignored: a write lands alone",
       [](X32Peer& p) { p.ignore_links(true); },
       By::write,
       write("/auxin/07/mix/01/level", 0.75f),
       {{"/auxin/07/mix/01/level", 0.75f},
        {"/auxin/08/mix/01/level", 0.0f},
        {"/auxin/07/mix/02/level", 0.0f}}},
      {"links ignored: a change on the mixer lands alone",
       [](X32Peer& p) { p.ignore_links(true); },
       By::on_mixer,
       write("/auxin/08/mix/fader", 0.5f),
       {{"/auxin/08/mix/fader", 0.5f}, {"/auxin/07/mix/fader", 0.0f}}},
      {"links followed again",
       [](X32Peer& p) {
         // Switching the links off and on again must leave them working as in a new peer.
         p.ignore_links(true);
         p.ignore_links(false);
       },
       By::write,
       write("/auxin/07/mix/fader", 0.5f),
       {{"/auxin/07/mix/fader", 0.5f}, {"/auxin/08/mix/fader", 0.5f}}},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    c.set(peer);
    Client client;
    switch (c.by) {
      case By::write:
        // ask() returns only after its marker was answered, so the write has been handled by the
        // time the store is checked.
        EXPECT_EQ(ask(client, peer, c.change), std::nullopt) << c.name;
        break;
      case By::on_mixer:
        peer.change_on_mixer(c.change.address, c.change.args.at(0));
        // A change on the mixer is no datagram and must not appear in the log.
        EXPECT_TRUE(peer.received().empty()) << c.name;
        break;
      case By::set_value:
        peer.set_value(c.change.address, c.change.args.at(0));
        break;
    }
    for (const auto& [address, value] : c.expected) {
      // Reads the store directly, so the checks send nothing and can't disturb the peer.
      EXPECT_EQ(peer.value(address), value) << c.name << ": " << address;
    }
  }
}

// A change can be armed to fire after a number of datagrams to one address. The datagram that
// completes the count is still answered with the old value, and only the next one sees the new.
TEST(X32Peer, ChangesASettingOnTheMixerAfterTheChosenDatagrams) {
  const std::string routswitch = "/config/routing/routswitch";
  struct Case {
    const char* name;
    std::function<void(X32Peer&)> set;
    std::vector<Message> requests;
    // In the first case the two node requests are the ones counted; the reads of the switch
    // between them are not, so it stays 0 until the second node request is done.
    std::vector<std::optional<Message>> replies;
    std::map<std::string, Value> expected;  // afterwards
  };
  const Case cases[] = {
      {"after the second datagram to the trigger, whatever it asked",
       [&](X32Peer& p) { p.change_on_mixer_after("/node", 2, routswitch, std::int32_t{1}); },
       {read(routswitch), node("config/routing/IN"), read(routswitch), node("config/routing/PLAY"),
        read(routswitch)},
       {write(routswitch, std::int32_t{0}), write("node", X32Peer::routing_text(X32Peer::Node::in, "AN")),
        write(routswitch, std::int32_t{0}), write("node", X32Peer::routing_text(X32Peer::Node::play, "AN")),
        write(routswitch, std::int32_t{1})},
       {{routswitch, std::int32_t{1}}}},
      {"the datagram completing the count still sees the old value",
       [](X32Peer& p) { p.change_on_mixer_after("/outputs/rec/01/src", 1, "/outputs/rec/01/src", 5); },
       {read("/outputs/rec/01/src"), read("/outputs/rec/01/src")},
       {write("/outputs/rec/01/src", std::int32_t{0}), write("/outputs/rec/01/src", std::int32_t{5})},
       {{"/outputs/rec/01/src", std::int32_t{5}}}},
      {"at once, carried by the links",
       [](X32Peer& p) { p.change_on_mixer_after("/xinfo", 0, "/auxin/07/mix/01/on", std::int32_t{1}); },
       {},
       {},
       {{"/auxin/08/mix/01/on", std::int32_t{1}}, {"/auxin/07/mix/02/on", std::int32_t{1}}}},
      {"each change fires once, on its own count",
       [](X32Peer& p) {
         // Unlike the listing change, a second call adds to the first. Both count the same
         // address: the first read of the file unmounts the stick, and the second still returns
         // the empty name before the new one takes effect.
         p.change_on_mixer_after("/-stat/tape/file", 1, "/-stat/usbmounted", std::int32_t{0});
         p.change_on_mixer_after("/-stat/tape/file", 2, "/-stat/tape/file", std::string("REC/b.wav"));
       },
       {read("/-stat/tape/file"), read("/-stat/usbmounted"), read("/-stat/tape/file"),
        read("/-stat/tape/file")},
       {write("/-stat/tape/file", ""), write("/-stat/usbmounted", std::int32_t{0}),
        write("/-stat/tape/file", ""), write("/-stat/tape/file", "REC/b.wav")},
       {{"/-stat/usbmounted", std::int32_t{0}}}},
  };
  for (const auto& c : cases) {
    X32Peer peer;
    c.set(peer);
    Client client;
    ASSERT_EQ(c.requests.size(), c.replies.size()) << c.name;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(ask(client, peer, c.requests[i]), c.replies[i]) << c.name << " " << i;
    }
    for (const auto& [address, value] : c.expected) {
      EXPECT_EQ(peer.value(address), value) << c.name << ": " << address;
    }
  }
}

// The peer reads a file at the moment the first setting write arrives. The test changes the file
// just before and just after that write, so the captured content tells when it was read.
TEST(X32Peer, CapturesTheFileAsTheFirstSettingWriteArrives) {
  struct Case {
    const char* name;
    bool file_there;
    std::vector<Message> before;  // none of them a setting write
    // Empty when there was no file. The write itself is captured all the same.
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"at the very first datagram", true, {}, "{\"kind\":\"record\"}"},
      {"after reads, commands, selections and unknown settings",
       true,
       {read("/outputs/rec/01/src"),
        tape_command(4),
        tape_command(0),
        recselect(1),
        node("config/routing/IN"),
        write("/ch/01/mix/fader", 0.5f),
        write("/-usb/dir/maxpos", std::int32_t{3}),
        {"/outputs/rec/01/src", {std::int32_t{1}, std::int32_t{2}}}},
       "{\"kind\":\"record\"}"},
      {"no file", false, {}, std::nullopt},
  };
  const Message first = write("/outputs/rec/01/src", std::int32_t{1});
  for (const auto& c : cases) {
    TempDir dir;
    const auto journal = dir / "usb-session.json";
    // The content during the earlier datagrams; finding it in the capture would mean the file was
    // read too soon.
    if (c.file_there) write_file(journal, "null");
    X32Peer peer;
    peer.set_usb(X32Peer::usb_tree({"a.wav"}));
    peer.capture_at_first_setting_write(journal);
    Client client;
    // None of these counts as a setting write: reads, transport commands, selections, addresses
    // the peer does not hold, and a message with two arguments.
    for (const auto& message : c.before) ask(client, peer, message);
    EXPECT_EQ(peer.captured(), std::nullopt) << c.name;

    if (c.file_there) write_file(journal, "{\"kind\":\"record\"}");
    EXPECT_EQ(ask(client, peer, first), std::nullopt) << c.name;
    // Replaced only after ask() has returned, when the write was certainly handled. A capture that
    // reads the file later would find this text.
    if (c.file_there) write_file(journal, "null");
    // A second setting write, which must not replace the first capture.
    ask(client, peer, write("/outputs/rec/01/pos", std::int32_t{8}));
    auto captured = peer.captured();
    ASSERT_TRUE(captured) << c.name;
    EXPECT_EQ(captured->write, first) << c.name;
    EXPECT_EQ(captured->content, c.content) << c.name;
    // Capturing does not use the write up; it is stored as usual.
    EXPECT_EQ(peer.value("/outputs/rec/01/src"), Value(std::int32_t{1})) << c.name;

    // Armed again, it forgets the earlier capture and takes the next write.
    peer.capture_at_first_setting_write(journal);
    // Checked before the next write, as that would fill the capture again.
    EXPECT_EQ(peer.captured(), std::nullopt) << c.name;
    ask(client, peer, write("/auxin/07/mix/fader", 0.5f));
    ASSERT_TRUE(peer.captured()) << c.name;
    EXPECT_EQ(peer.captured()->write, write("/auxin/07/mix/fader", 0.5f)) << c.name;
    // The file now holds the text put back after the first write, so the second capture really
    // read it again.
    EXPECT_EQ(peer.captured()->content, c.file_there ? std::optional<std::string>("null") : std::nullopt)
        << c.name;
  }
}

}  // namespace
}  // namespace vostel::testing
