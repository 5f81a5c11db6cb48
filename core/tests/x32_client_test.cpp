/*
 * Runs the X32 client against simulated mixers on loopback addresses and checks what it sends,
 * what it refuses and how it words each failure. The connection tests share a fixture whose peer
 * logs each datagram, so a test can compare the traffic itself as well as the result. A peer is
 * usually set up before the client opens, because opening already reads identity and routing;
 * changes made afterwards test the checks around a write. The discovery tests stand apart from the
 * fixture: they start their own peers on one shared port and search through loopback's broadcast
 * address. Several tests measure elapsed time, so they take real seconds and depend on the
 * client's waiting times.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vostel_recorder_core/usb_osc/x32.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel_recorder_core::usb_osc {
namespace {

using namespace std::chrono_literals;
using vostel::testing::X32Peer;
using Value = X32Peer::Value;

// Flattens a datagram to its address followed by its arguments, separated by spaces, so a write
// reads "/ch/01/mix/on 1" and a read of the same parameter just "/ch/01/mix/on". A datagram
// without a parsed message becomes "?". An argument that is not a string, 32-bit integer or float
// is left out of the text.
std::string shown(const X32Peer::Received& datagram) {
  if (!datagram.message) return "?";
  std::string text = datagram.message->address;
  for (const auto& arg : datagram.message->args) {
    if (const auto* s = std::get_if<std::string>(&arg)) text += " " + *s;
    if (const auto* i = std::get_if<std::int32_t>(&arg)) text += " " + std::to_string(*i);
    if (const auto* f = std::get_if<float>(&arg)) text += " " + std::to_string(*f);
  }
  return text;
}

std::vector<std::string> log_of(const X32Peer& peer) {
  std::vector<std::string> lines;
  for (const auto& datagram : peer.received()) lines.push_back(shown(datagram));
  return lines;
}

// The reads expected ahead of a write, in this order. The identity is asked once here, whereas
// opening asks it twice.
const std::vector<std::string> guard = {"/xinfo", "/node config/routing/IN", "/config/routing/routswitch"};

class X32ClientTest : public ::testing::Test {
 protected:
  X32Peer mixer{"127.0.0.2"};
  // The port is taken from the running peer, so the client and the peer cannot disagree about it.
  Result<X32> open() { return X32::open("127.0.0.2", mixer.port()); }
};

TEST_F(X32ClientTest, OpenReadsTheIdentityTwiceAndChecksTheStage) {
  auto connection = open();
  ASSERT_TRUE(connection) << connection.error();
  // The whole log is compared, so an extra, missing or reordered request fails the test, and so
  // does any write sent while opening.
  EXPECT_EQ(log_of(mixer), (std::vector<std::string>{"/xinfo", "/xinfo", "/node config/routing/IN",
                                                     "/config/routing/routswitch"}));
  // The key joins host and port, network name, model and firmware with "|". A change in any of
  // these gives another key.
  EXPECT_EQ(connection->identity_key(), "127.0.0.2:" + std::to_string(mixer.port()) + "|Podium|X32RACK|4.06");
  EXPECT_EQ(connection->description()["label"], "X32 Rack · Podium · 127.0.0.2 · firmware 4.06");
  EXPECT_EQ(connection->token().size(), 36u);
  EXPECT_FALSE(connection->producer_confirmation_required());
}

TEST_F(X32ClientTest, OpenRefusesWhatItMustNotControl) {
  struct Case {
    std::string name;
    std::function<void(X32Peer&)> arrange;
    std::string error;  // empty: opens
  };
  const std::string foh =
      "FOH-mixer / AES50-ingangen: geen bediening, USB-opdrachten of scèneherstel. Gebruik de X32 Rack op "
      "het podium.";
  const std::vector<Case> cases = {
      {"firmware 2.0", [](X32Peer& m) { m.set_firmware("2.0"); }, ""},
      {"firmware 1.14.2", [](X32Peer& m) { m.set_firmware("1.14.2"); }, ""},
      {"firmware 1.13", [](X32Peer& m) { m.set_firmware("1.13"); }, "X32-firmware 1.14 of hoger vereist"},
      {"firmware 0.99", [](X32Peer& m) { m.set_firmware("0.99"); }, "X32-firmware 1.14 of hoger vereist"},
      {"firmware 4", [](X32Peer& m) { m.set_firmware("4"); }, "Firmware ontbreekt"},
      {"firmware 4.x", [](X32Peer& m) { m.set_firmware("4.x"); }, "Firmware ontbreekt"},
      {"firmware +4.06", [](X32Peer& m) { m.set_firmware("+4.06"); }, "Firmware ontbreekt"},
      {"an XR18", [](X32Peer& m) { m.set_model("XR18"); }, "Alleen X32/M32 ondersteund"},
      {"inputs over AES50",
       [](X32Peer& m) { m.set_routing(X32Peer::Node::in, X32Peer::routing_text(X32Peer::Node::in, "A")); },
       foh},
      {"PLAY routing over AES50",
       [](X32Peer& m) {
         // With the switch at 1 the PLAY routing counts as well. The IN routing is left as the
         // peer starts with it, so the refusal can only come from the PLAY block.
         m.set_value("/config/routing/routswitch", std::int32_t{1});
         m.set_routing(X32Peer::Node::play, X32Peer::routing_text(X32Peer::Node::play, "B"));
       },
       foh},
      {"PLAY routing local", [](X32Peer& m) { m.set_value("/config/routing/routswitch", std::int32_t{1}); },
       ""},
      {"switch 2", [](X32Peer& m) { m.set_value("/config/routing/routswitch", std::int32_t{2}); },
       "Actieve ingangsrouting niet bevestigd; USB geblokkeerd"},
      {"switch a float", [](X32Peer& m) { m.set_value("/config/routing/routswitch", 1.0f); },
       "X32: geheel getal verwacht"},
      {"routing not text",
       [](X32Peer& m) { m.set_routing_args(X32Peer::Node::in, std::vector<Value>{std::int32_t{0}}); },
       "Ingangsrouting niet bevestigd; USB geblokkeerd"},
      {"routing two texts",
       [](X32Peer& m) {
         // Either text would pass on its own; the reply is refused because it holds two.
         const std::string local = X32Peer::routing_text(X32Peer::Node::in, "AN");
         m.set_routing_args(X32Peer::Node::in, std::vector<Value>{local, local});
       },
       "Ingangsrouting niet bevestigd; USB geblokkeerd"},
      {"PLAY routing not text",
       [](X32Peer& m) {
         m.set_value("/config/routing/routswitch", std::int32_t{1});
         m.set_routing_args(X32Peer::Node::play, std::vector<Value>{std::int32_t{0}});
       },
       "PLAY-ingangsrouting niet bevestigd; USB geblokkeerd"},
      {"routing that names another node",
       [](X32Peer& m) { m.set_routing(X32Peer::Node::in, X32Peer::routing_text(X32Peer::Node::play, "AN")); },
       "Geen antwoord van de X32 op /node na 3 leespogingen. Controleer de verbinding met de mixer"},
      {"a late local IN reply before PLAY over AES50",
       [](X32Peer& m) {
         // A local IN routing arrives just before the real PLAY reply. If the client took any
         // "node" reply as its answer, it would read local inputs and open; the expected refusal
         // shows that it matches the node named in the text.
         m.set_value("/config/routing/routswitch", std::int32_t{1});
         m.set_routing(X32Peer::Node::play, X32Peer::routing_text(X32Peer::Node::play, "B"));
         m.precede_replies_with(X32Peer::Message{"node", {X32Peer::routing_text(X32Peer::Node::in, "AN")}});
       },
       foh},
      {"routing without blocks", [](X32Peer& m) { m.set_routing(X32Peer::Node::in, "/config/routing/IN"); },
       "Ingangsrouting niet bevestigd; bediening geblokkeerd"},
      {"the /node form", [](X32Peer& m) { m.set_node_reply_address("/node"); }, ""},
      {"a late reply for another address first",
       [](X32Peer& m) {
         m.precede_replies_with(X32Peer::Message{"/-stat/tape/state", {std::int32_t{2}}});
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh peer, so no setting leaks into the next one. It can use the fixture's
    // port number because it sits on another loopback address, and it is gone before the next
    // iteration binds the same pair again.
    X32Peer peer("127.0.0.3", mixer.port());
    c.arrange(peer);
    auto connection = X32::open("127.0.0.3", peer.port());
    // Success is turned into an empty string, so one comparison covers the cases that open and
    // those that are refused.
    EXPECT_EQ(connection ? std::string() : connection.error(), c.error) << c.name;
  }
}

TEST_F(X32ClientTest, InvalidAddressesAreRefusedBeforeAnythingIsSent) {
  // The unspecified address, the limited broadcast, two multicast addresses, a host name and an
  // empty text: none of them names a single mixer by its IPv4 address.
  for (const char* address : {"0.0.0.0", "255.255.255.255", "239.255.255.250", "224.0.0.1", "mixer", ""}) {
    auto connection = X32::open(address, mixer.port());
    ASSERT_FALSE(connection) << address;
    EXPECT_EQ(connection.error(), "Ongeldig mixeradres") << address;
  }
  EXPECT_TRUE(mixer.received().empty());
}

TEST_F(X32ClientTest, ASilentMixerIsAskedThreeTimes) {
  // A reply from another port and a reply with extra bytes must count as no reply at all, so these
  // give the same error and the same three requests as real silence.
  for (auto silence : std::vector<std::function<void(X32Peer&)>>{
           [](X32Peer& m) { m.set_silent(true); },
           [](X32Peer& m) { m.reply_from_other_port(true); },
           [](X32Peer& m) { m.malform_replies(X32Peer::Malformation::extra_bytes); },
       }) {
    X32Peer peer("127.0.0.4", mixer.port());
    silence(peer);
    const auto before = std::chrono::steady_clock::now();
    auto connection = X32::open("127.0.0.4", peer.port());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(),
              "Geen antwoord van de X32 op /xinfo na 3 leespogingen. Controleer de verbinding met de mixer");
    EXPECT_EQ(peer.received().size(), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1000ms);
  }
}

TEST_F(X32ClientTest, EveryWriteIsGuardedAndSentOnce) {
  mixer.set_value("/ch/01/mix/on", std::int32_t{0});
  auto connection = open();
  ASSERT_TRUE(connection);
  // Remembers how much of the log belongs to opening, so that only the traffic of the write is
  // compared below.
  const auto opened = mixer.received().size();
  ASSERT_TRUE(connection->set("/ch/01/mix/on", Arg::Int(1)));
  auto lines = log_of(mixer);
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(opened));
  std::vector<std::string> expected = guard;
  // The write goes out once, with its argument, and is followed by a read of the same address
  // without one.
  expected.push_back("/ch/01/mix/on 1");
  expected.push_back("/ch/01/mix/on");
  EXPECT_EQ(lines, expected);
}

TEST_F(X32ClientTest, AWriteTheMixerDoesNotTakeIsNamedAndNotRepeated) {
  mixer.set_value("/ch/01/mix/on", std::int32_t{0});
  auto connection = open();
  ASSERT_TRUE(connection);
  // Switched on after opening, so the guard reads still succeed and only the confirmation fails.
  mixer.ignore_writes(true);
  const auto before = std::chrono::steady_clock::now();
  auto written = connection->set("/ch/01/mix/on", Arg::Int(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error(),
      "X32 heeft /ch/01/mix/on niet bevestigd; verwacht Int(1), ontvangen Int(0). Niet opnieuw verstuurd");
  // The client has to keep reading for a while before it gives up, since a mixer may apply a write
  // late.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1200ms);
  std::size_t writes = 0;
  // A read carries no arguments and the write carries one, so the sum of the argument counts is
  // the number of writes, however many reads went along.
  for (const auto& datagram : mixer.received("/ch/01/mix/on")) writes += datagram.message->args.size();
  EXPECT_EQ(writes, 1u);
}

TEST_F(X32ClientTest, FloatsAreConfirmedWithinTheMixersRounding) {
  mixer.set_value("/ch/01/mix/fader", 0.5f);
  auto connection = open();
  ASSERT_TRUE(connection);
  // The value read back may now differ slightly from 0.75 and must still count as confirmed.
  mixer.quantise_floats(1023);
  EXPECT_TRUE(connection->set("/ch/01/mix/fader", Arg::Float(0.75f)));
  // From here the peer stores 0.5 instead of the value sent. A difference of 0.25 is no rounding,
  // so the write must be reported as not confirmed.
  mixer.alter_writes(Value(0.5f));
  auto written = connection->set("/ch/01/mix/fader", Arg::Float(0.75f));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error(),
      "X32 heeft /ch/01/mix/fader niet bevestigd; verwacht Float(0.75), ontvangen Float(0.5). Niet opnieuw "
      "verstuurd");
}

TEST_F(X32ClientTest, AReadBackThatFailsEndsTheWrite) {
  auto connection = open();
  ASSERT_TRUE(connection);
  // The mixer has no such parameter: the write lands nowhere and the read-back gets no answer.
  auto written = connection->set("/ch/99/mix/on", Arg::Int(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(
      written.error(),
      "X32-opdracht niet bevestigd en niet opnieuw verstuurd: Geen antwoord van de X32 op /ch/99/mix/on na 3 "
      "leespogingen. Controleer de verbinding met de mixer");
  EXPECT_EQ(mixer.received("/ch/99/mix/on").size(), 4u) << "one write, three reads";
}

TEST_F(X32ClientTest, ARenamedMixerIsNoLongerWrittenTo) {
  mixer.set_value("/ch/01/mix/on", std::int32_t{0});
  auto connection = open();
  ASSERT_TRUE(connection);
  // The name changes after opening, so the identity read before the write no longer matches the
  // one the connection was opened with.
  mixer.set_network_name("Zaal");
  EXPECT_EQ(connection->write("/ch/01/mix/on", Arg::Int(1)).error(),
            "Mixeridentiteit veranderd; USB-opdracht geblokkeerd");
  // The value is still 0, so the refusal came before the write and not after it.
  EXPECT_EQ(mixer.value("/ch/01/mix/on"), Value(std::int32_t{0}));
}

TEST_F(X32ClientTest, AProducerIsWrittenToOnlyAfterTheUserConfirmedIt) {
  mixer.set_model("X32P");
  mixer.set_value("/ch/01/mix/on", std::int32_t{0});
  auto connection = open();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->producer_confirmation_required());
  EXPECT_EQ(connection->write("/ch/01/mix/on", Arg::Int(1)).error(),
            "X32 Producer: bevestig eerst dat dit de testmixer thuis is, niet de FOH-mixer");
  const std::string expired = "Mixerbevestiging vervallen; lees de actuele USB-status";
  EXPECT_EQ(connection->confirm_producer("not-the-token").error(), expired);
  ASSERT_TRUE(connection->confirm_producer(connection->token()));
  // A confirmation works once. A second attempt gets the same answer as a wrong token, and the
  // checks below show that it does not undo the first.
  EXPECT_EQ(connection->confirm_producer(connection->token()).error(), expired);
  EXPECT_FALSE(connection->producer_confirmation_required());
  EXPECT_TRUE(connection->set("/ch/01/mix/on", Arg::Int(1)));
}

using vostel::net::Endpoint;

// On stage the limited broadcast may reach no mixer (no default route, or the venue's wifi holds it);
// here the target is an address nobody listens on, and the mixers hear loopback's broadcast.
Endpoint nobody(std::uint16_t port) {
  return *Endpoint::ipv4("127.0.0.1", port);
}

std::vector<Endpoint> loopback_broadcast(std::uint16_t port) {
  return {*Endpoint::ipv4("127.255.255.255", port)};
}

std::vector<std::string> hosts(const std::vector<vostel::json::Json>& mixers) {
  std::vector<std::string> found;
  for (const auto& mixer : mixers) found.push_back(mixer["host"]);
  return found;
}

TEST(X32Discovery, CollectsEverySupportedMixerOnce) {
  // Port 0 lets the system choose a free port. The other peers must take that same port, because
  // one broadcast datagram reaches a single port number.
  X32Peer first("127.0.0.2", 0, X32Peer::Broadcasts::heard);
  X32Peer second("127.0.0.3", first.port(), X32Peer::Broadcasts::heard);
  X32Peer other("127.0.0.4", first.port(), X32Peer::Broadcasts::heard);
  second.set_model("M32");
  // This name does not appear in the expected label, while "Podium" does.
  second.set_network_name("M32-0A-1B-2C");
  other.set_model("XR18");
  std::atomic<bool> stop = false;
  const auto before = std::chrono::steady_clock::now();
  auto found = discover_details(nobody(first.port()), loopback_broadcast(first.port()), stop);
  ASSERT_TRUE(found) << found.error();
  // The search runs its full time even when answers come early. With sends at 0, 600 and 1200 ms,
  // at least 700 ms remain for answers to the last one.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
  ASSERT_EQ(found->size(), 2u);
  std::vector<std::string> labels;
  for (const auto& mixer : *found) labels.push_back(mixer["label"]);
  // Mixers may answer in any order, so the labels are sorted before the comparison.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"M32 · 127.0.0.3 · firmware 4.06",
                                              "X32 Rack · Podium · 127.0.0.2 · firmware 4.06"}));
  EXPECT_EQ(first.received("/xinfo").size(), 3u) << "three sends, 600 ms apart";
}

TEST(X32Discovery, AStopFlagEndsTheSearch) {
  X32Peer mixer("127.0.0.2", 0, X32Peer::Broadcasts::heard);
  std::atomic<bool> stop = true;
  auto found = discover_details(nobody(mixer.port()), loopback_broadcast(mixer.port()), stop);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(mixer.received().empty());

  stop = false;
  // Waits until the peer has received a request, then leaves 100 ms for its answer to reach the
  // search. Stopping at once could lose the one mixer expected below.
  std::thread stopper([&] {
    mixer.wait_for_count(1, 2s);
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto before = std::chrono::steady_clock::now();
  found = discover_details(nobody(mixer.port()), loopback_broadcast(mixer.port()), stop);
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  // Well under the 1900 ms of a full search, so the flag is noticed while waiting for answers.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
}

// Only the limited broadcast and a broadcast of an interface take an answer from anyone.
TEST(X32Discovery, ATargetTakesOnlyItsOwnAnswer) {
  X32Peer mixer("127.0.0.2", 0, X32Peer::Broadcasts::heard);
  X32Peer second("127.0.0.3", mixer.port(), X32Peer::Broadcasts::heard);
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"directed", "127.0.0.2", {"127.0.0.2"}},
      // Both mixers hear it, neither answers from the target's address.
      {"another broadcast address", "127.255.255.255", {}},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop = false;
    auto found = discover_details(*Endpoint::ipv4(c.target, mixer.port()), {}, stop);
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(hosts(*found), c.hosts) << c.name;
  }
  // Shows that the empty result above comes from refusing the answers, not from a broadcast that
  // never arrived. The directed case does not address this peer.
  EXPECT_FALSE(second.received("/xinfo").empty()) << "the broadcast was heard";
}

// A send fails on loopback only towards port 0 ("Invalid argument"), which stands for an address
// without a route.
TEST(X32Discovery, AnAddressThatCannotBeReachedIsPassedOver) {
  X32Peer mixer("127.0.0.2", 0, X32Peer::Broadcasts::heard);
  const Endpoint unreachable = *Endpoint::ipv4("127.0.0.9", 0);
  std::atomic<bool> stop = false;
  // The unreachable address comes first in the list, so its failed send must not keep the search
  // from the working one after it.
  auto found =
      discover_details(nobody(mixer.port()), {unreachable, loopback_broadcast(mixer.port())[0]}, stop);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(hosts(*found), (std::vector<std::string>{"127.0.0.2"}));
  EXPECT_EQ(mixer.received("/xinfo").size(), 3u) << "every send went on";

  const std::string no_network =
      "Geen netwerk om de X32 te zoeken. Controleer de wifi of de kabel naar de mixer";
  // The target cannot be sent to either, so no send succeeds in either round. That is an error,
  // unlike a search that could send but got no answer, which returns an empty list.
  for (const auto& broadcasts : {std::vector<Endpoint>{}, std::vector<Endpoint>{unreachable}}) {
    found = discover_details(*Endpoint::ipv4("127.0.0.2", 0), broadcasts, stop);
    ASSERT_FALSE(found) << broadcasts.size();
    EXPECT_EQ(found.error(), no_network) << broadcasts.size();
  }
}

}  // namespace
}  // namespace vostel_recorder_core::usb_osc
