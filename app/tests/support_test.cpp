/*
 * Checks how the recorder describes itself for support and how its support actions travel. A
 * record is built from the recorder's state and finished by the diagnostics code into a snapshot,
 * which becomes one row of a report. The action tests put a SiblingApp peer in the setlist app's
 * place, let it answer, and then read back which calls reached it and with what content.
 * Remembered log lines are shared by the whole process, so tests that compare logs must allow for
 * lines left by earlier ones.
 */
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <string>

#include "recorder_cells.hpp"
#include "vostel/json.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_testing/companion_peers.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using shell::Json;
using vostel::testing::SiblingApp;
namespace companion = vostel_network::companion;
namespace diagnostics = vostel_network::diagnostics;

constexpr std::string_view unknown_action = "Onbekende diagnoseactie";
// The answer expected from "send" when no setlist peer is running: the launch attempt is refused
// with this text.
constexpr std::string_view test_launch =
    "VOSTEL Dovedovo: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
    "gestart";

using Support = vostel_recorder_app_lib::testing::RecorderCells;

// The report names the system it runs on; only the update check asks for the Mac release everywhere.
#if defined(__APPLE__)
const std::string running_platform = "mac";
#else
const std::string running_platform = "linux";
#endif

// The parse result is dereferenced unchecked, so the text must be valid strict JSON. Pass only
// literals known to parse.
Json parse(std::string_view text) {
  return *vostel::json::parse_strict(text);
}

// A report as the setlist app would keep it: only its own row.
Json setlist_report() {
  // Both the row and the report below are dereferenced without a check, so these members have to
  // stay acceptable to the diagnostics code.
  auto row = diagnostics::app(Json{{"app", "dovedovo"}, {"version", "3.1.0"}, {"available", true}});
  const Json rows[] = {*row};
  return *diagnostics::report("Anne", rows, std::nullopt);
}

TEST(SupportRecord, CopiesTheStateMembersUnchangedAndNullWhereTheStateLacksThem) {
  struct Case {
    std::string_view state;
    std::string_view mixer;
    std::string_view recorder;
    std::string_view logs;
  };
  // The second case shows where each text goes: the usb error "x" becomes the mixer's last_error,
  // while network_error 7 becomes the recorder's and also the third log entry, still a number. The
  // absent local_error gives null in the middle. The last two cases show that only the exact
  // string "ready" means prepared: "Ready" and the number 1 both give false, without an error.
  const Case cases[] = {
      {R"({"usb": null, "connected": false, "error": "", "local_error": "", "network_error": ""})",
       R"({"connected": null, "model": null, "firmware": null, "last_error": null})",
       R"({"connected": false, "prepared": false, "last_error": ""})", R"(["", "", ""])"},
      {R"({"usb": {"connected": true, "error": "x", "mixer": {"model_name": "X32", "firmware": 4}},
           "remote": {"state": "ready"}, "connected": true, "error": "a", "network_error": 7})",
       R"({"connected": true, "model": "X32", "firmware": 4, "last_error": "x"})",
       R"({"connected": true, "prepared": true, "last_error": 7})", R"(["a", null, 7])"},
      {R"({"usb": {"mixer": null}, "remote": {"state": "Ready"}})",
       R"({"connected": null, "model": null, "firmware": null, "last_error": null})",
       R"({"connected": null, "prepared": false, "last_error": null})", R"([null, null, null])"},
      {R"({"remote": {"state": 1}})",
       R"({"connected": null, "model": null, "firmware": null, "last_error": null})",
       R"({"connected": null, "prepared": false, "last_error": null})", R"([null, null, null])"},
  };
  for (const Case& c : cases) {
    const Json made = support::record(parse(c.state), std::nullopt, Json{{"wifi", nullptr}});
    EXPECT_EQ(made["mixer"], parse(c.mixer)) << c.state;
    EXPECT_EQ(made["recorder"], parse(c.recorder)) << c.state;
    EXPECT_EQ(made["logs"], parse(c.logs)) << c.state;
    EXPECT_EQ(made["network"], Json({{"wifi", nullptr}}));
    EXPECT_EQ(made["latest_version"], nullptr);
    EXPECT_EQ(made["app"], "recorder");
    EXPECT_EQ(made["version"], "0.1.24");
    EXPECT_EQ(made["platform"], running_platform);
    EXPECT_EQ(made["available"], true);
  }
  // An empty state is accepted too, and a known latest version appears as a plain string instead
  // of null.
  EXPECT_EQ(support::record(Json::object(), "0.2.0", Json::object())["latest_version"], "0.2.0");
}

TEST(SupportRecord, RememberedLinesComeBeforeTheStateTextsAndOnlyTheNewest30Stay) {
  // These lines stay in the process after this test, which is why the snapshot test below has to
  // trim its own expectation.
  for (int i = 1; i <= 30; ++i) diagnostics::remember("recorder", "fout " + std::to_string(i));
  const Json state = parse(R"({"error": "a", "local_error": "b", "network_error": "c"})");
  const auto finished = diagnostics::snapshot(support::record(state, std::nullopt, Json::object()));
  ASSERT_TRUE(finished) << finished.error();
  Json expected = Json::array();
  // 30 remembered lines and 3 state texts make 33, so the oldest three drop out. "fout 4" to "fout
  // 30" are 27 lines, and with a, b and c that makes 30 again.
  for (int i = 4; i <= 30; ++i) expected.push_back("fout " + std::to_string(i));
  for (const char* text : {"a", "b", "c"}) expected.push_back(text);
  EXPECT_EQ((*finished)["logs"], expected);
}

TEST_F(Support, TheSnapshotNeedsTheRecorderAndIsFinishedForTheReport) {
  // Before start_recorder there is no state to describe, so the snapshot is an error and not a
  // record with empty members.
  const auto before = support::snapshot(recorder);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Divodovo start nog");

  start_recorder();
  // The recorder's own texts change while it tries REAPER: take a snapshot between two equal states.
  const auto texts = [&] {
    const Json state = *started->api("state", Json::object());
    return Json::array({state["error"], state["local_error"], state["network_error"]});
  };
  Json around;
  shell::Result<Json> made;
  // The texts are read before and after the snapshot, and equal readings mean that the snapshot
  // can be compared with them. If they differ in all 50 attempts, the last snapshot is used anyway
  // and the comparisons below may fail.
  for (int attempt = 0; attempt < 50; ++attempt) {
    around = texts();
    made = support::snapshot(recorder);
    if (texts() == around) break;
  }
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["app"], "recorder");
  EXPECT_EQ((*made)["version"], "0.1.24");
  EXPECT_EQ((*made)["platform"], running_platform);
  EXPECT_EQ((*made)["available"], true);
  EXPECT_EQ((*made)["oxli"], Json::object());
  EXPECT_EQ((*made)["recorder"]["prepared"], false);
  EXPECT_EQ((*made)["recorder"]["connected"], false);
  // Index 2 is network_error, the source of the recorder's last_error. The finished snapshot
  // passes texts through diagnostics::text, so the expected value must go through it as well.
  EXPECT_EQ((*made)["recorder"]["last_error"], diagnostics::text(around[2].get<std::string>()));
  // The remembered lines first, then the state's own texts.
  Json expected = Json::array();
  for (const auto& line : diagnostics::logs("recorder")) expected.push_back(line);
  for (const Json& text : around) {
    // Empty texts are left out of the finished logs, although the raw record still carries them as
    // empty strings.
    if (!text.get<std::string>().empty()) expected.push_back(diagnostics::text(text.get<std::string>()));
  }
  // Only the newest 30 stay; an earlier test in the same process may have left 30 lines of its own.
  while (expected.size() > 30) expected.erase(expected.begin());
  EXPECT_EQ((*made)["logs"], expected) << around.dump();
}

TEST_F(Support, RefusesEveryOtherActionWithoutAskingTheSetlistApp) {
  // The peer is running so that a wrongly forwarded action would show up in its calls.
  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  // In turn: an unknown op, no op, an op that is not a string, two inputs that are not objects,
  // and a known op in the wrong case. Each must give the same refusal, not a type error.
  for (const Json& input : {parse(R"({"op": "remote", "device": "mac"})"), Json::object(), Json{{"op", 3}},
                            Json("diagnose"), Json(nullptr), parse(R"({"op": "Diagnose"})")}) {
    const auto answer = support::support_api(input, recorder);
    ASSERT_FALSE(answer) << input.dump();
    EXPECT_EQ(answer.error(), unknown_action) << input.dump();
  }
  EXPECT_TRUE(setlist.calls().empty());
}

TEST_F(Support, PendingAndAnswerPassThePagesObjectToTheSetlistAppUnchanged) {
  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  const Json answer = parse(R"({"requests": [{"request_id": "r1", "member": "Bas"}]})");
  setlist.set_answer(answer);
  // The second input has a member that no action needs. It must arrive as well, because the whole
  // object is passed on and not rebuilt from known members.
  const Json inputs[] = {parse(R"({"op": "pending"})"),
                         parse(R"({"op": "answer", "request_id": "r1", "send": true, "extra": [1, 2]})")};
  for (const Json& input : inputs) {
    const auto got = support::support_api(input, recorder);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, answer);
    const auto calls = setlist.calls();
    ASSERT_TRUE(calls.back().query);
    EXPECT_EQ(calls.back().query->kind(), companion::Query::Kind::support);
    EXPECT_EQ(calls.back().query->content(), input);
  }

  // The link refuses what is too long to send; the page shows its text.
  const std::size_t asked = setlist.calls().size();
  const auto long_one =
      support::support_api(Json{{"op", "pending"}, {"note", std::string(4100, 'x')}}, recorder);
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error(), "Geen geverifieerde appstatuskoppeling");
  // From here the peer answers with an error, and its text must reach the page word for word.
  setlist.set_answer(vostel::fail("Deze hulpvraag is verlopen"));
  const auto expired = support::support_api(parse(R"({"op": "answer", "request_id": "r0"})"), recorder);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "Deze hulpvraag is verlopen");
  // Two requests followed the count, but only the expired one arrived. The 4100-character note was
  // stopped before it reached the peer.
  EXPECT_EQ(setlist.calls().size(), asked + 1);
}

TEST_F(Support, DiagnoseGivesTheSetlistAppsReportEvenWithoutARecorder) {
  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  const Json report = setlist_report();
  setlist.set_answer(report);
  // No recorder was started here. The setlist app's answer is enough, so the local snapshot, which
  // would fail, is not needed.
  const auto got = support::support_api(Json{{"op", "diagnose"}}, recorder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, report);
  const auto calls = setlist.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query->content(), Json({{"op", "diagnose"}}));
}

TEST_F(Support, DiagnoseBuildsTheReportHereWhenTheSetlistAppIsAway) {
  // With neither a setlist app nor a recorder, the local report fails with the snapshot's own
  // error.
  const auto early = support::support_api(Json{{"op", "diagnose"}}, recorder);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "Divodovo start nog");

  start_recorder();
  const auto got = support::support_api(Json{{"op", "diagnose"}}, recorder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["protocol"], "vostel-diagnose-1");
  const Json& apps = (*got)["apps"];
  ASSERT_EQ(apps.size(), 3u);
  // Apps that cannot be reached keep their row, marked unavailable and with one fixed log line, so
  // the report has three rows in a fixed order.
  for (int i : {0, 1}) {
    EXPECT_EQ(apps[i]["available"], false);
    EXPECT_EQ(apps[i]["logs"], Json::array({diagnostics::unreachable_line}));
  }
  EXPECT_EQ(apps[0]["app"], "dovedovo");
  EXPECT_EQ(apps[1]["app"], "korvane");
  EXPECT_EQ(apps[2]["app"], "recorder");
  EXPECT_EQ(apps[2]["version"], "0.1.24");
  EXPECT_EQ(apps[2]["available"], true);
}

TEST_F(Support, SendWakesTheSetlistAppAndUploadsTheReport) {
  // Without the setlist app nothing is uploaded: the launch error is the answer.
  const auto away = support::support_api(Json{{"op", "send"}}, recorder);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), test_launch);

  SiblingApp setlist(companion::App::setlist, dir / "setlist");
  const Json report = setlist_report();
  setlist.set_answer(report);
  const auto sent = support::support_api(Json{{"op", "send"}}, recorder);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, report);
  const auto calls = setlist.calls();
  // The order matters: the app is woken first, then asked for the report, and that answer is the
  // content of the upload.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, SiblingApp::Call::wake);
  EXPECT_EQ(calls[1].query->kind(), companion::Query::Kind::support);
  EXPECT_EQ(calls[2].query->kind(), companion::Query::Kind::diagnostic_upload);
  EXPECT_EQ(calls[2].query->content(), report);
}

}  // namespace
