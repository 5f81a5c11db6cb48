/*
 * Checks how the USB view record turns into the JSON object that clients receive. Each test builds
 * a View, by hand or with `View::at_start`, and hands it to `state_json` with a SampleLink and a
 * point in time. The record supplies 33 of the 37 keys; the other four are worked out from the
 * link and the time at each call. No mixer, file or worker takes part, so the tests need no
 * waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "vostel/json.hpp"
#include "vostel_recorder_core/usb/view.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;
using Clock = std::chrono::steady_clock;

// The state object as the controller hands it out: the record and the four added keys.
Json state(const View& view, const SampleLink& link = {}, Clock::time_point now = Clock::now()) {
  // The time is a parameter so that a test can hold the clock still; the default suits tests where
  // the age of the last contact plays no part.
  return state_json(view, link, now);
}

// The whole text is compared, which also fixes the kind of each empty value: `last` and `mixer`
// are null, `files` and `devices` are empty arrays, `host` and `error` are empty strings. A new
// key has to be added to both the count and the text.
TEST(UsbView, FreshStartHasItsThirtySevenKeysWithTheStartValues) {
  const Json object = state(View::at_start(Settings{}, false));
  EXPECT_EQ(object.size(), 37U);
  // Sorted keys, so `busy` leads and comes before `choice_required`.
  EXPECT_EQ(
      vostel::json::write_compact(object),
      R"({"busy":true,"choice_required":false,"connected":false,"device_details":[],"devices":[],)"
      R"("dropouts":0,"elapsed":0,"error":"","file":"","files":[],"follow_ended":"","host":"",)"
      R"("last":null,"listening":false,)"
      R"("mixer":null,"mixer_role":"","mode":"reaper","mounted":false,"notice":"","observed_mixer":null,)"
      R"("owned":false,"producer_confirmation_required":false,"producer_context":"","reconnecting":false,)"
      R"("record_blocked_reason":"","recovery":false,"reference_playing":false,"remaining":0,)"
      R"("sample_link_active":false,"sample_playing":false,"sample_source":null,"sample_usb_reserved":false,)"
      R"("searching":true,"state":0,"status_error":"","title":"","write_allowed":false})");
}

// Starting copies the stored choices into the view, while the live values keep their start state:
// still searching and busy. An open journal adds two things, the recovery flag and the notice that
// explains it.
TEST(UsbView, StartTakesTheStoredSettingsAndShowsAnInterruptedSession) {
  Settings settings;
  settings.mode = Mode::both;
  settings.host = "192.168.1.20";
  settings.takes = {{"/R_1.wav", "Song A"}};
  // `last` is stored apart from `takes`, so it is filled here as well; the object shows `last` and
  // leaves the history out.
  settings.last = settings.takes.back();
  settings.observed_mixer = ObservedMixer{"X32-0A-1B-2C", "X32RACK", "4.06"};
  settings.mixer_role = "stage";

  struct Case {
    bool journal_open;
    bool recovery;
    std::string notice;
  };
  const Case cases[] = {
      {false, false, ""},
      {true, true,
       "Een eerdere USB-sessie is onderbroken. Verbind met dezelfde mixer en kies Herstel USB-instellingen."},
  };
  for (const auto& c : cases) {
    const Json object = state(View::at_start(settings, c.journal_open));
    EXPECT_EQ(object.size(), 37U);
    EXPECT_EQ(object["mode"], "both");
    EXPECT_EQ(object["host"], "192.168.1.20");
    EXPECT_EQ(vostel::json::write_compact(object["last"]), R"({"file":"/R_1.wav","title":"Song A"})");
    EXPECT_EQ(vostel::json::write_compact(object["observed_mixer"]),
              R"({"firmware":"4.06","model":"X32RACK","name":"X32-0A-1B-2C"})");
    EXPECT_EQ(object["mixer_role"], "stage");
    EXPECT_EQ(object["recovery"], c.recovery);
    EXPECT_EQ(object["notice"], c.notice);
    EXPECT_EQ(object["searching"], true);
    EXPECT_EQ(object["busy"], true);
    EXPECT_EQ(object["files"], Json::array()) << "the take history is not the file list";
  }
}

// The fields get values that differ from their defaults, so a key wired to the wrong field would
// show up.
TEST(UsbView, EveryRecordFieldHasItsJsonForm) {
  View view;
  view.producer_confirmation_required = true;
  view.producer_context = "token";
  view.mode = Mode::usb;
  view.connected = true;
  view.searching = false;
  view.busy = false;
  view.mounted = true;
  // Written as a subtraction because 2147483648 does not fit in an int and the minus sign is
  // applied after the literal is read. Together with the largest int in `elapsed`, it shows that
  // both ends of the range reach the JSON unchanged.
  view.state = -2147483647 - 1;
  view.elapsed = 2147483647;
  view.remaining = 5;
  view.dropouts = 3;
  view.devices = {"127.0.0.2"};
  view.device_details = {Json{{"host", "127.0.0.2"}}};
  view.mixer = Json{{"name", "X32-0A-1B-2C"}};
  // The second entry has no title of its own and carries its file name in that place.
  view.files = {{0, "R_1.wav", "Song A"}, {1, "R_2.wav", "R_2.wav"}};
  view.follow_ended = "de USB-verwerking liep achter";
  const Json object = state(view);
  EXPECT_EQ(object.size(), 37U);
  EXPECT_EQ(object["producer_confirmation_required"], true);
  EXPECT_EQ(object["producer_context"], "token");
  EXPECT_EQ(object["mode"], "usb");
  EXPECT_EQ(object["state"], -2147483648LL);
  EXPECT_EQ(object["elapsed"], 2147483647);
  EXPECT_EQ(object["follow_ended"], "de USB-verwerking liep achter");
  EXPECT_EQ(vostel::json::write_compact(object["devices"]), R"(["127.0.0.2"])");
  EXPECT_EQ(vostel::json::write_compact(object["device_details"]), R"([{"host":"127.0.0.2"}])");
  EXPECT_EQ(vostel::json::write_compact(object["mixer"]), R"({"name":"X32-0A-1B-2C"})");
  EXPECT_EQ(
      vostel::json::write_compact(object["files"]),
      R"([{"index":0,"name":"R_1.wav","title":"Song A"},{"index":1,"name":"R_2.wav","title":"R_2.wav"}])");
}

TEST(UsbView, SampleSourceKeysFollowTheChoice) {
  const Json choice = Json{{"route", "usb"}, {"revision", 4}};
  struct Case {
    const char* name;
    // A pointer, so that a case without a choice leaves `link.choice` untouched instead of
    // assigning a JSON null to it.
    const Json* choice;  // none when null
    bool reserves_stick;
    Json sample_source;
    bool reserved;
    const char* reason;
  };
  // The stick counts as reserved when there is a choice and that choice reserves it. The second
  // row sets the flag without a choice and expects neither a reservation nor a reason.
  const Case cases[] = {
      {"no choice", nullptr, false, nullptr, false, ""},
      {"no choice, nothing to reserve", nullptr, true, nullptr, false, ""},
      {"a choice that leaves the stick free", &choice, false, choice, false, ""},
      {"a choice that reserves the stick", &choice, true, choice, true,
       "USB opnemen uit: de leider gebruikt de USB-stick voor samples."},
  };
  for (const auto& c : cases) {
    SampleLink link;
    if (c.choice != nullptr) link.choice = *c.choice;
    link.reserves_stick = c.reserves_stick;
    const Json object = state(View{}, link);
    EXPECT_EQ(object.size(), 37U) << c.name;
    EXPECT_TRUE(vostel::json::exact_equal(object["sample_source"], c.sample_source)) << c.name;
    EXPECT_EQ(object["sample_usb_reserved"], c.reserved) << c.name;
    EXPECT_EQ(object["record_blocked_reason"], c.reason) << c.name;
  }
  // The text is 62 bytes long with its full stop; a terminating zero counted by mistake would make
  // it 63.
  EXPECT_EQ(record_blocked_reason.size(), 62U);
}

// The limit itself is outside: 4999 ms after the contact the link is active, at 5000 ms it is not.
// Without any contact it is inactive from the start.
TEST(UsbView, SampleLinkIsActiveForFiveWholeSecondsAfterContact) {
  const Clock::time_point now = Clock::now();
  struct Case {
    std::optional<Clock::duration> ago;
    bool active;
  };
  const Case cases[] = {
      {std::nullopt, false}, {0ms, true}, {4900ms, true}, {4999ms, true}, {5000ms, false}, {60s, false},
  };
  for (const auto& c : cases) {
    SampleLink link;
    if (c.ago) link.last_contact = now - *c.ago;
    EXPECT_EQ(sample_link_active(link.last_contact, now), c.active);
    // The same `now` goes into both calls. With a later reading of the clock, the 4999 ms case
    // could pass the limit while the test runs.
    EXPECT_EQ(state(View{}, link, now)["sample_link_active"], c.active);
  }
}

}  // namespace
}  // namespace vostel_recorder_core::usb
