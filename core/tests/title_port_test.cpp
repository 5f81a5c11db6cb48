/*
 * Sends datagrams over loopback to a TitlePort and takes them out in passes. A pass starts with
 * begin_pass; next then returns valid choices one by one, marked by the gate as counting or not,
 * until none is left or the pass has read 32 datagrams. Acknowledging is a separate call that
 * answers the sender. A refused datagram gives neither a choice nor an answer.
 */
#include "vostel_recorder_core/title_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vostel_testing/setlist_sender.hpp"

namespace vostel_recorder_core {
namespace {

using vostel::testing::SetlistSender;

class TitlePortTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one;
  // port.port() tells which it is.
  TitlePort port = *TitlePort::bind(0);
  Gate gate;
  SetlistSender sender{"127.0.0.1"};

  // Every choice waiting now, as one pass sees them, each acknowledged as the recorder thread does.
  std::vector<TitlePort::Choice> pass() {
    std::vector<TitlePort::Choice> choices;
    port.begin_pass();
    while (auto choice = port.next(gate)) {
      // Comes before the move below, which may leave the choice without its contents.
      port.acknowledge(*choice);
      choices.push_back(std::move(*choice));
    }
    return choices;
  }
};

TEST_F(TitlePortTest, AcknowledgesAValidChoiceToItsSender) {
  const auto before = Gate::Clock::now();
  sender.choose("S1", 5, "Zoutelande", port.port());
  auto choices = pass();
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].song.title, "Zoutelande");
  EXPECT_GE(choices[0].arrived, before);
  EXPECT_LE(choices[0].arrived, Gate::Clock::now());
  EXPECT_FALSE(choices[0].counts);
  EXPECT_EQ(sender.acknowledgement(), R"({"event":5,"protocol":"vostel-recorder-1","session":"S1"})");
}

TEST_F(TitlePortTest, RefusedDatagramsGetNoAnswer) {
  const auto song = [](std::string_view title, std::uint32_t index = 1, std::uint32_t duration = 0,
                       std::string_view session = "S1") {
    return SetlistSender::datagram(SetlistSender::song_json(session, 1, title, index, duration));
  };
  const std::string head = SetlistSender::osc_string("/vostel/recorder") + SetlistSender::osc_string(",s");
  std::string bad_padding = song("title");
  // Spoils the last of the zeros that close the argument, whether that is padding or the
  // terminator.
  bad_padding[bad_padding.size() - 1] = 'x';
  std::string oversized = song("t");
  // Spaces after the opening brace bring the whole datagram to 2049 bytes, one above the limit.
  oversized.insert(head.size() + 1, 2049 - oversized.size(), ' ');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"321-byte title", song(std::string(321, 't'))},
      {"tab in the title", song("a\tb")},
      {"index 0", song("t", 0)},
      {"index 10000", song("t", 10000)},
      {"duration 10801", song("t", 1, 10801)},
      {"101-byte session", song("t", 1, 0, std::string(101, 's'))},
      {"extra key",
       SetlistSender::datagram(
           R"({"protocol":"vostel-recorder-1","session":"S","event":1,"title":"t","index":1,"duration_s":0,"x":1})")},
      {"wrong protocol",
       SetlistSender::datagram(
           R"({"protocol":"vostel-recorder-0","session":"S","event":1,"title":"t","index":1,"duration_s":0})")},
      {"bad padding", bad_padding},
      {"extra bytes", song("t") + std::string(4, '\0')},
      {"integer tag", SetlistSender::osc_string("/vostel/recorder") + SetlistSender::osc_string(",i") +
                          SetlistSender::osc_string(SetlistSender::song_json("S", 1, "t"))},
      {"2049 bytes", oversized},
  };
  // The refused records use event 1, while the good ones count up from 101, so an answer can be
  // matched to the good choice of its own round.
  std::uint64_t event = 100;
  for (const auto& [name, bytes] : refused) {
    if (name == "2049 bytes") {
      ASSERT_EQ(bytes.size(), 2049u);
    }
    sender.send(bytes, port.port());
    sender.choose("S1", ++event, "good", port.port());
    // One pass meets both datagrams: next has to go past the refused one and still return the good
    // one.
    auto choices = pass();
    ASSERT_EQ(choices.size(), 1u) << name;
    EXPECT_EQ(choices[0].song.event, event) << name;
    // The first answer to arrive belongs to the good choice: the refused one got none.
    EXPECT_EQ(sender.acknowledgement(),
              R"({"event":)" + std::to_string(event) + R"(,"protocol":"vostel-recorder-1","session":"S1"})")
        << name;
  }
}

TEST_F(TitlePortTest, ReadsAtMost32DatagramsPerPass) {
  for (std::uint64_t event = 1; event <= 40; ++event) sender.choose("S1", event, "t", port.port());
  // 40 waiting datagrams take two passes, 32 and then 8. The second ends because nothing is left,
  // not because of its budget, and so reports drained.
  EXPECT_EQ(pass().size(), 32u);
  EXPECT_FALSE(port.drained()) << "a pass stopped by its budget may leave datagrams waiting";
  EXPECT_EQ(pass().size(), 8u);
  EXPECT_TRUE(port.drained());
  EXPECT_EQ(pass().size(), 0u);
  EXPECT_TRUE(port.drained());
}

TEST_F(TitlePortTest, ChoicesPassThroughTheGate) {
  gate.follow = true;
  sender.choose("S1", 1, "first", port.port());
  sender.choose("S1", 2, "second", port.port());
  sender.choose("S1", 2, "repeat", port.port());
  auto choices = pass();
  ASSERT_EQ(choices.size(), 3u);
  // The first choice the gate sees does not count, even with follow on. Event 2 then counts once,
  // and its repeat does not, although the title differs. All three are still returned and
  // acknowledged.
  EXPECT_FALSE(choices[0].counts);
  EXPECT_TRUE(choices[1].counts);
  EXPECT_FALSE(choices[2].counts);
}

TEST_F(TitlePortTest, AnswersASenderOnAnyLoopbackAddress) {
  SetlistSender other("127.0.0.9");
  other.choose("S2", 1, "t", port.port());
  ASSERT_EQ(pass().size(), 1u);
  EXPECT_EQ(other.acknowledgement(), R"({"event":1,"protocol":"vostel-recorder-1","session":"S2"})");
}

TEST(TitlePortBind, APortInUseIsNamedAs17768) {
  auto first = TitlePort::bind(0);
  ASSERT_TRUE(first);
  auto second = TitlePort::bind(first->port());
  ASSERT_FALSE(second);
  // The text names 17768 even though the port asked for here is the one the system gave the first.
  EXPECT_EQ(second.error(), "Titelpoort 17768 is al in gebruik; sluit de andere Divodovo");
}

}  // namespace
}  // namespace vostel_recorder_core
