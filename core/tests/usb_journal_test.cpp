/*
 * Checks how a USB worker changes mixer settings for a session and puts them back. `group` notes
 * the present values, `begin` saves them in usb-session.json, `apply` writes the new values and
 * `restore` returns the old ones. The tests judge each step by the loopback mixer's values, the
 * session file and the `Shared` view, which outlives a replaced worker. The last test looks at the
 * groups `play_groups` builds for different states of the stereo links.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vostel_recorder_core/usb/worker.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel_recorder_core::usb {
namespace {

using usb_osc::Arg;
using vostel::json::Json;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
using vostel::testing::X32Peer;

constexpr const char* fader = "/auxin/07/mix/08/level";
constexpr const char* mute = "/auxin/07/mix/on";

// A worker driven by the test itself, connected to a loopback mixer.
class JournalTest : public ::testing::Test {
 protected:
  TempDir dir;
  X32Peer mixer{"127.0.0.2"};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<Worker> worker;

  void SetUp() override {
    mixer.set_value(fader, 0.25f);
    mixer.set_value(mute, std::int32_t{0});
    mixer.set_value("/config/auxlink/7-8", std::int32_t{1});
    // Links all eight bus pairs, 1-2 up to 15-16. With the aux link above, that makes the nine
    // links a playback session saves as guards.
    for (int bus = 1; bus <= 15; bus += 2) {
      mixer.set_value("/config/buslink/" + std::to_string(bus) + "-" + std::to_string(bus + 1),
                      std::int32_t{1});
    }
    start(std::nullopt);
  }

  // Replaces the worker and connects the new one. `emplace` destroys the previous worker first, so
  // a journal taken from it must be copied before this call.
  void start(std::optional<Journal> journal) {
    auto [sender, receiver] = ActionQueue::make(queue_capacity);
    MixerNetwork network{mixer.port(), *vostel::net::Endpoint::ipv4("127.0.0.1", 9), {}};
    worker.emplace(
        WorkerArguments{std::move(receiver), Settings{}, std::move(journal), shared, dir.path(), network});
    ASSERT_TRUE(worker->connect("127.0.0.2", true, std::nullopt));
  }

  // Opens a session of two groups, the level first, so `groups[0]` in the file is the fader. The
  // mixer's values change only in `apply`; an error from `group` ends this before `begin`.
  Result<void> open_session(const std::string& kind) {
    auto level = worker->group({{fader, Arg::Float(0.75f)}});
    if (!level) return std::unexpected(level.error());
    auto on = worker->group({{mute, Arg::Int(1)}});
    if (!on) return std::unexpected(on.error());
    return worker->begin(kind, {*level, *on});
  }

  std::string session_file() { return read_file(dir / "usb-session.json"); }
};

TEST_F(JournalTest, TheJournalIsOnDiskBeforeAnythingChangesAndPutsItAllBack) {
  ASSERT_TRUE(open_session("record"));
  const Json saved = Json::parse(session_file());
  EXPECT_EQ(saved["kind"], "record");
  EXPECT_EQ(saved["guards"], Json::array());
  EXPECT_EQ(saved["groups"][0]["values"][0]["before"], Json({{"Float", 0.25}}));
  EXPECT_EQ(shared->view.recovery, true);
  EXPECT_EQ(mixer.value(fader), X32Peer::Value(0.25f)) << "begin changes nothing";

  mixer.quantise_floats(1023);  // 0.75 comes back as 0.7497556 and still counts
  ASSERT_TRUE(worker->apply());
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{1}));

  ASSERT_TRUE(worker->restore());
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{0}));
  // In steps of 1/1023 the old 0.25 cannot be stored exactly: its neighbours are 255/1023 = 0.2493
  // and 256/1023 = 0.2502, both within the 0.001 allowed here.
  EXPECT_NEAR(std::get<float>(*mixer.value(fader)), 0.25f, 0.001f);
  EXPECT_EQ(session_file(), "null");
  EXPECT_FALSE(worker->journal());
  EXPECT_EQ(shared->view.recovery, false);
}

TEST_F(JournalTest, ASettingChangedOnTheMixerMeanwhileStaysAndIsNamed) {
  ASSERT_TRUE(open_session("record"));
  ASSERT_TRUE(worker->apply());
  mixer.set_value(fader, 0.5f);  // somebody at the mixer
  // 0.5 is neither the old 0.25 nor the 0.75 the session wrote, so the restore leaves it alone,
  // yet still succeeds and returns the mute to 0.
  ASSERT_TRUE(worker->restore());
  EXPECT_EQ(mixer.value(fader), X32Peer::Value(0.5f));
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{0}));
  EXPECT_EQ(shared->view.notice,
            std::string("USB hersteld. Extern gewijzigde instellingen behouden: ") + fader);
}

// A group is judged by both its members, with 0 as the old level and about 0.374 as the new.
// Written member new and partner still old: the write was the session's, so the group goes back to
// 0. Written member new and partner at 0.5, or written member old and partner new: both values
// stay and the notice names the written member.
TEST_F(JournalTest, AGroupWhosePartnerDidNotFollowIsStillOursToPutBack) {
  constexpr const char* own = "/auxin/07/mix/fader";  // the member the session writes
  constexpr const char* partner = "/auxin/08/mix/fader";
  constexpr float start_level = 0.37438905f;
  struct Case {
    std::string name;
    std::function<void()> leave;  // how the session and the people at the mixer leave the pair
    float own_after, partner_after;
    std::string notice;
  };
  const std::string kept = std::string("USB hersteld. Extern gewijzigde instellingen behouden: ") + own;
  const std::vector<Case> cases = {
      {"the partner did not follow the write",
       [&] {
         mixer.ignore_links(true);
         EXPECT_EQ(worker->apply().error(), std::string("USB-instelling ") + partner + " niet bevestigd");
         EXPECT_EQ(mixer.value(own), X32Peer::Value(start_level));
       },
       0.0f, 0.0f, ""},
      {"the partner moved at the mixer",
       [&] {
         mixer.set_value(own, start_level);
         mixer.set_value(partner, 0.5f);
       },
       start_level, 0.5f, kept},
      {"only the partner, which the session never writes, holds its level",
       [&] { mixer.set_value(partner, start_level); }, 0.0f, start_level, kept},
  };
  for (const auto& c : cases) {
    mixer.ignore_links(false);
    mixer.set_value(own, 0.0f);
    mixer.set_value(partner, 0.0f);
    // Without this the third case would pass on the notice left by the second.
    shared->view.notice.clear();
    auto pair = worker->group({{own, Arg::Float(start_level)}, {partner, Arg::Float(start_level)}});
    ASSERT_TRUE(pair) << c.name;
    ASSERT_TRUE(worker->begin("play", {*pair})) << c.name;
    c.leave();
    ASSERT_TRUE(worker->restore()) << c.name;
    EXPECT_EQ(mixer.value(own), X32Peer::Value(c.own_after)) << c.name;
    EXPECT_EQ(mixer.value(partner), X32Peer::Value(c.partner_after)) << c.name;
    EXPECT_EQ(shared->view.notice, c.notice) << c.name;
    EXPECT_EQ(session_file(), "null") << c.name;
  }
}

TEST_F(JournalTest, RefusalsBeforeAnythingChanges) {
  mixer.set_value("/auxin/08/mix/08/level", 0.5f);
  EXPECT_EQ(
      worker->group({{fader, Arg::Float(0.75f)}, {"/auxin/08/mix/08/level", Arg::Float(0.75f)}}).error(),
      "Gekoppelde USB-parameters zijn ongelijk; niets gewijzigd. Controleer Aux 7/8 en de stereo-buslinks");
  EXPECT_EQ(worker->apply().error(), "USB-herstelbestand ontbreekt");

  ASSERT_TRUE(open_session("record"));
  const auto before = mixer.received().size();
  EXPECT_EQ(worker->begin("record", {}).error(), "Herstel eerst de vorige USB-sessie");
  EXPECT_EQ(mixer.received().size(), before) << "nothing read";
}

// A record session saves no guards; a playback saves the links it relies on, one for the aux pair
// and eight for the buses. `restore` compares them before it writes, because a pair that no longer
// follows would be put back only in part. On a mismatch the journal stays for another try.
TEST_F(JournalTest, APlaybackRestsOnItsStereoLinks) {
  ASSERT_TRUE(open_session("play"));
  EXPECT_EQ(Json::parse(session_file())["guards"].size(), 9u);
  ASSERT_TRUE(worker->apply());
  mixer.set_value("/config/buslink/15-16", std::int32_t{0});
  EXPECT_EQ(worker->restore().error(),
            "Stereo-koppeling extern gewijzigd; herstel niet toegepast. Controleer Aux 7/8 en buslinks");
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{1})) << "nothing put back";
  EXPECT_TRUE(worker->journal());
}

TEST_F(JournalTest, ARestoreNeedsTheSameMixerAndAStoppedTransport) {
  Journal foreign;
  foreign.identity = "127.0.0.2:1|Zaal|X32|4.06";
  foreign.kind = "record";
  foreign.groups = {Group{{Parameter{mute, Arg::Int(0), Arg::Int(1)}}, false}};
  // The mixer holds the journal's new value, so a restore that ignored the identity would show up
  // as a mute of 0.
  mixer.set_value(mute, std::int32_t{1});
  start(foreign);
  EXPECT_EQ(worker->restore().error(), "USB-herstel hoort bij een andere mixer; niets teruggezet");
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{1}));

  // The identity is still the wrong one, yet the error is now about the transport: that check
  // comes first.
  mixer.set_value("/-stat/tape/state", std::int32_t{2});
  EXPECT_EQ(worker->restore().error(),
            "USB is al bezig. Stop eerst op de mixer of in de app die deze opname/weergave heeft gestart");
}

TEST_F(JournalTest, ARestoredInterruptedSessionClearsItsNotice) {
  ASSERT_TRUE(open_session("record"));
  ASSERT_TRUE(worker->apply());
  // A copy, because `start` destroys the worker that owns the journal. The new worker restores a
  // session it did not open itself.
  Journal interrupted = *worker->journal();
  shared->view.notice = interrupted_session_notice;
  start(interrupted);
  ASSERT_TRUE(worker->restore());
  EXPECT_EQ(shared->view.notice, "");
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{0}));
}

// The session is already open when `closing` is raised, so the refusal falls before the first
// write and the mute is still 0.
TEST_F(JournalTest, ClosingStopsApplying) {
  ASSERT_TRUE(open_session("record"));
  shared->closing = true;
  EXPECT_EQ(worker->apply().error(), "Divodovo sluit af; herstel blijft bewaard");
  EXPECT_EQ(mixer.value(mute), X32Peer::Value(std::int32_t{0}));
}

}  // namespace
}  // namespace vostel_recorder_core::usb

namespace vostel_recorder_core::usb {
namespace {

TEST_F(JournalTest, PlaybackGroupsFollowTheLinks) {
  // The fixture moved two of aux 7's settings away from aux 8's; a linked pair holds them equal.
  mixer.set_value(mute, *mixer.value("/auxin/08/mix/on"));
  mixer.set_value(fader, *mixer.value("/auxin/08/mix/08/level"));
  struct Case {
    std::string name;
    int aux_link;
    std::vector<int> unlinked;  // odd buses among 7, 13, 15 whose pair is not linked
    std::size_t groups;
  };
  // A bus pair that is apart needs a group for each of its buses where one served before. That
  // adds one group per pair while the auxes are linked (38 + 3 = 41) and two when they are apart,
  // one for each aux (65 + 6 = 71).
  const std::vector<Case> cases = {
      {"aux linked, every pair linked", 1, {}, 38},
      {"aux linked, 7-8 and 13-14 and 15-16 apart", 1, {7, 13, 15}, 41},
      {"aux apart, every pair linked", 0, {}, 65},
      {"aux apart, three pairs apart", 0, {7, 13, 15}, 71},
  };
  for (const auto& c : cases) {
    mixer.change_on_mixer("/config/auxlink/7-8", std::int32_t{c.aux_link});
    for (int bus : {1, 3, 5, 7, 9, 11, 13, 15}) {
      const bool apart = std::ranges::find(c.unlinked, bus) != c.unlinked.end();
      mixer.change_on_mixer("/config/buslink/" + std::to_string(bus) + "-" + std::to_string(bus + 1),
                            std::int32_t{apart ? 0 : 1});
    }
    auto groups = worker->play_groups();
    ASSERT_TRUE(groups) << c.name << ": " << groups.error();
    EXPECT_EQ(groups->size(), c.groups) << c.name;
    // The first group: aux 7's main assignment, with aux 8 beside it when they are linked.
    EXPECT_EQ(groups->front().values.size(), c.aux_link == 1 ? 2u : 1u) << c.name;
    EXPECT_EQ(groups->front().values[0].after, Arg::Int(0)) << c.name;
    EXPECT_EQ(groups->back().values[0].path, "/config/tape/autoplay") << c.name;
    // These targets hold whatever the links: the same buses go on or off for both auxes, while the
    // pan differs, 0.0 for aux 7 and 1.0 for aux 8.
    for (const Group& group : *groups) {
      for (const Parameter& p : group.values) {
        if (p.path.ends_with("/mix/01/on") || p.path.ends_with("/mix/12/on")) {
          EXPECT_EQ(p.after, Arg::Int(1)) << c.name << " " << p.path;
        }
        if (p.path.ends_with("/mix/07/on") || p.path.ends_with("/mix/16/on")) {
          EXPECT_EQ(p.after, Arg::Int(0)) << c.name << " " << p.path;
        }
        if (p.path.ends_with("/mix/01/pan")) {
          EXPECT_EQ(p.after, Arg::Float(p.path.starts_with("/auxin/07") ? 0.0f : 1.0f));
        }
      }
    }
  }
  // The cases above let 7-8, 13-14 and 15-16 be apart; 9-10 may not be, and the whole list is
  // refused instead of shortened.
  mixer.change_on_mixer("/config/buslink/9-10", std::int32_t{0});
  EXPECT_EQ(worker->play_groups().error(), "IEM-bus 9/10 is niet stereo gekoppeld; niets gewijzigd");
}

}  // namespace
}  // namespace vostel_recorder_core::usb
