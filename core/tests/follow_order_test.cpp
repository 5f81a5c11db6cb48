// Whatever the band did last holds for REAPER and the stick alike, in every order of its follow switch and
// the actions the recorder thread takes later.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "usb_fixture.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_testing/launcher_peer.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;
using Kind = ReaperPeer::RequestKind;

const std::string lost = "de verbinding met de X32 of de USB-stick viel weg";
const std::string moved_notice =
    "De bekende opname-Mac is op een nieuw adres gevonden. Opnamevolgen blijft uit.";
const std::string key = std::string(64, 'c');
const std::string mac_id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// Where the paired Mac turns up again; the old one is the fixture's REAPER on 127.0.0.1.
constexpr std::string_view new_address = "127.0.0.6";

class FollowOrder;

struct Order {
  std::string id;
  std::function<void(FollowOrder&)> before;      // with the recorder running freely
  std::function<void(FollowOrder&)> while_held;  // with the recorder thread held after taking its actions
  bool enabled;                                  // the switch as the page shows it afterwards
  bool reaper, usb;                              // who records the next song
  std::string follow_ended;
  std::string start_notice;
};

void PrintTo(const Order& order, std::ostream* out) {
  *out << order.id;
}

class FollowOrder : public UsbRecorderTest, public ::testing::WithParamInterface<Order> {
 public:
  void press(std::string_view path, Json body = Json::object()) {
    auto answer = api(path, std::move(body));
    ASSERT_TRUE(answer) << path << ": " << answer.error();
  }
  void switch_on() { press("enable", {{"enabled", true}}); }
  // OPSLAAN with the address in use.
  void save_address() { press("host", {{"host", "127.0.0.1"}}); }
  void close_evening() { press("close_night"); }

  // The band picks the paired Mac at its new address; with `held_answer` its identity answer waits until
  // `answer_moved_mac`, so that the search ends only when the test says.
  void choose_moved_mac(bool held_answer) {
    launcher::Config pairing{"127.0.0.1", key, mac_id, "Studio", {}, {}};
    ASSERT_TRUE(launcher::write_config(dir.path(), pairing));
    auto asked = std::make_shared<std::promise<void>>();
    auto asked_future = asked->get_future();
    if (held_answer) {
      // Under the peer's lock: only its first answer waits.
      moved_launcher.edit_answer([asked, first = std::make_shared<bool>(true), answered = answered_](Json&) {
        if (!std::exchange(*first, false)) return;
        asked->set_value();
        answered.wait_for(10s);
      });
    }
    press("launcher_select", {{"host", std::string(new_address)}});
    if (held_answer) {
      ASSERT_EQ(asked_future.wait_for(5s), std::future_status::ready) << "the search never asked the Mac";
    } else {
      ASSERT_TRUE(state_becomes([](const Json& s) { return s["host"] == new_address; })) << state().dump();
    }
  }
  void answer_moved_mac() {
    answer_given_ = true;
    answer_.set_value();
    ASSERT_TRUE(vostel::testing::eventually(
        [] { return vostel::testing::threads_named("vostel-mac-disc") == 0; }, 10s))
        << "the search did not end";
  }

  void lose_the_mixer_for_a_moment() {
    mixer.set_silent(true);
    ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == lost; }))
        << state()["usb"].dump();
    mixer.set_silent(false);
  }

 protected:
  void SetUp() override {
    UsbRecorderTest::SetUp();
    vostel::testing::write_file(dir / "usb.json", R"({"mode":"both","host":""})");
    mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav"}), "REC");
    mixer.set_value("/-stat/tape/file", std::string("REC/R_001.wav"));
    RecorderOptions o = options();
    o.launcher.port = moved_launcher.port();
    o.after_actions = hold.hook();
    start(o);
    settle();
  }
  void TearDown() override {
    // Nothing of the test may still hold the recorder thread or the search while the recorder closes.
    hold.release();
    if (!std::exchange(answer_given_, true)) answer_.set_value();
    UsbRecorderTest::TearDown();
  }

  // The REAPER of the Mac the recorder follows now.
  ReaperPeer& mac() { return state()["host"] == new_address ? moved_reaper : reaper; }

  // Nothing pending on either side, both connected: a song chosen now is taken by whoever follows.
  void settle() {
    ASSERT_TRUE(state_becomes(
        [](const Json& s) {
          const Json& usb = s["usb"];
          return s["connected"] == true && s["busy"] == false && usb["connected"] == true &&
                 usb["reconnecting"] == false && usb["busy"] == false;
        },
        20s))
        << state().dump();
  }

  // The setlist app's two datagrams for the next song, and what REAPER and the stick made of them.
  void next_song(bool reaper_takes, bool usb_takes) {
    const std::string title = "Nummer " + std::to_string(event + 2);
    ReaperPeer& peer = mac();
    setlist.choose("S", ++event, title, title_port);
    setlist.choose("S", ++event, title, title_port);
    ASSERT_TRUE(setlist.acknowledgement());
    ASSERT_TRUE(setlist.acknowledgement());
    const auto started = [&title](const std::vector<ReaperPeer::Request>& log) {
      for (const auto& request : log) {
        if (request.kind == Kind::cmd && request.record && (*request.record)["action"] == "song_start" &&
            (*request.record)["title"] == title)
          return true;
      }
      return false;
    };
    if (usb_takes) {
      EXPECT_TRUE(usb_becomes([&](const Json& usb) { return usb["owned"] == true && usb["title"] == title; }))
          << state()["usb"].dump();
    } else {
      // The worker takes requests after the song choices queued before them.
      EXPECT_EQ(run("usb_files"), "");
      EXPECT_EQ(state()["usb"]["owned"], false) << state()["usb"].dump();
    }
    if (reaper_takes) {
      EXPECT_TRUE(peer.wait_for(started, 5s)) << "REAPER did not start " << title;
    } else {
      // A request the recorder thread makes after both choices comes after its decision on them.
      const auto seen = peer.requests().size();
      ASSERT_TRUE(peer.wait_for([seen](const auto& log) { return log.size() > seen; }, 5s));
      EXPECT_FALSE(started(peer.requests())) << "REAPER started " << title;
    }
  }

  // Held in its next pass between taking the queued actions and deciding anything of its own.
  ThreadHold hold;
  vostel::testing::LauncherPeer moved_launcher{{key, mac_id, "Studio"}, new_address};
  ReaperPeer moved_reaper{new_address, reaper.port()};
  std::uint64_t event = 0;

 private:
  std::promise<void> answer_;
  bool answer_given_ = false;
  std::shared_future<void> answered_ = answer_.get_future().share();
};

TEST_P(FollowOrder, WhatTheBandDidLastHoldsOnBothSides) {
  const Order& order = GetParam();
  if (order.before) order.before(*this);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hold.hold()) << "the recorder thread never came by";
  order.while_held(*this);
  hold.release();
  ASSERT_FALSE(HasFatalFailure());
  // Held once more, the recorder thread has taken every action pressed before.
  ASSERT_TRUE(hold.hold());
  hold.release();
  settle();
  const Json s = state();
  EXPECT_EQ(s["enabled"], order.enabled) << s.dump();
  EXPECT_EQ(s["usb"]["follow_ended"], order.follow_ended);
  if (!order.start_notice.empty()) {
    EXPECT_EQ(s["start_notice"], order.start_notice);
  }
  next_song(order.reaper, order.usb);
}

const Order orders[] = {
    {"SaveThenSwitchOn", nullptr,
     [](FollowOrder& t) {
       t.save_address();
       t.switch_on();
     },
     true, true, true, "", ""},
    {"CloseTheEveningThenSwitchOn", nullptr,
     [](FollowOrder& t) {
       t.close_evening();
       t.switch_on();
     },
     true, true, true, "", ""},
    {"AMovedMacThenSwitchOn", [](FollowOrder& t) { t.choose_moved_mac(false); },
     [](FollowOrder& t) { t.switch_on(); }, true, true, true, "", ""},
    {"SwitchOnThenSave", nullptr,
     [](FollowOrder& t) {
       t.switch_on();
       t.save_address();
     },
     false, false, false, "", ""},
    {"SwitchOnThenCloseTheEvening", nullptr,
     [](FollowOrder& t) {
       t.switch_on();
       t.close_evening();
     },
     false, false, false, "", ""},
    // The switch-on lands while the recorder thread takes the search's result: the move comes after it.
    {"SwitchOnWhileAMovedMacIsTaken", [](FollowOrder& t) { t.choose_moved_mac(true); },
     [](FollowOrder& t) {
       t.answer_moved_mac();
       t.switch_on();
     },
     false, false, false, "", moved_notice},
    // Nothing re-arms what a loss ended; REAPER follows on and the state says why the stick does not.
    {"ALostMixerBetweenTheSwitchOnAndItsArrival", nullptr,
     [](FollowOrder& t) {
       t.switch_on();
       t.lose_the_mixer_for_a_moment();
     },
     true, true, false, lost, ""},
};

INSTANTIATE_TEST_SUITE_P(Orders, FollowOrder, ::testing::ValuesIn(orders),
                         [](const ::testing::TestParamInfo<Order>& info) { return info.param.id; });

}  // namespace
}  // namespace vostel_recorder_core
