#include <gtest/gtest.h>

#include "vostel_network/companion.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::testing::Environment;
using vostel::testing::RawResponder;
using vostel::testing::RecordingRunner;
using vostel::testing::SiblingApp;
using vostel::testing::TempDir;

constexpr const char* test_environment_message =
    "VOSTEL Dovedovo: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
    "gestart";
// Unlike the message above, the back-off text carries no "VOSTEL Dovedovo:" prefix.
constexpr const char* back_off_message =
    "Dovedovo kon nog niet starten; probeer over enkele seconden opnieuw";

TEST(CompanionQuery, ReturnsTheVerifiedValueOfARealServer) {
  SiblingApp recorder(App::recorder);
  Environment environment{{"VOSTEL_RECORDER_DATA", recorder.data_dir().string()}};
  // A null inside the value is fine; the next test shows that only a value that is null as a whole
  // is refused.
  recorder.set_answer(Json{{"host", nullptr}, {"launcher", {{"configured", true}}}});
  auto answer = query(App::recorder, Query::recorder_mac_status());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"host", nullptr}, {"launcher", {{"configured", true}}}}));
}

TEST(CompanionQuery, AcceptsOnlyAnAnswerToItsOwnQuestion) {
  TempDir dir;
  Environment environment{{"VOSTEL_RECORDER_DATA", dir.path().string()}};
  RawResponder responder(App::recorder, dir.path());
  const std::string unverified = "Divodovo gaf geen geverifieerd antwoord op deze appstatusvraag";
  struct Case {
    // nullopt makes the responder give no reply at all, which the client reports as a broken
    // connection.
    std::optional<Json> reply;
    std::string expected;
  };
  // A text under "error" reaches the caller word for word, while an error that is not text counts
  // as unverified. The others fail on the wrong query, a null value, a missing value or the wrong
  // app.
  const Case cases[] = {
      {Json{{"error", "Divodovo is afgesloten"}}, "Divodovo is afgesloten"},
      {Json{{"app", "recorder"}, {"query", "recorder_mac_find"}, {"value", 1}}, unverified},
      {Json{{"app", "recorder"}, {"query", "recorder_mac_status"}, {"value", nullptr}}, unverified},
      {Json{{"app", "recorder"}, {"query", "recorder_mac_status"}}, unverified},
      {Json{{"app", "setlist"}, {"query", "recorder_mac_status"}, {"value", 1}}, unverified},
      {Json{{"error", 5}}, unverified},
      {std::nullopt, "Netwerkverbinding onderbroken"},
  };
  for (const auto& c : cases) {
    responder.reply_with(c.reply);
    auto answer = query(App::recorder, Query::recorder_mac_status());
    ASSERT_FALSE(answer) << (c.reply ? c.reply->dump() : "none");
    EXPECT_EQ(answer.error(), c.expected);
  }
  // A matching reply over the same responder succeeds, so the refusals above came from the replies
  // and not from the link.
  responder.reply_with(
      Json{{"app", "recorder"}, {"query", "recorder_mac_status"}, {"value", {{"host", "h"}}}});
  auto good = query(App::recorder, Query::recorder_mac_status());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (Json{{"host", "h"}}));
  ASSERT_FALSE(responder.requests().empty());
  EXPECT_EQ(responder.requests().back(), (Json{{"app", "recorder"}, {"query", "recorder_mac_status"}}));
}

TEST(CompanionQuery, RefusesWithoutConnectingWhenTheQuestionOrTheFileIsWrong) {
  TempDir dir;
  // Both variables name one folder, so the setlist app's file is also what the recorder lookup
  // finds.
  Environment environment{{"VOSTEL_SHOW_DATA", dir.path().string()},
                          {"VOSTEL_RECORDER_DATA", dir.path().string()}};
  RawResponder setlist(App::setlist, dir.path());
  // App and file agree here; the question itself is what gets refused.
  auto send = query(App::setlist, Query::support(Json{{"op", "send"}}));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error(), "Geen geverifieerde appstatuskoppeling");
  // The same file read as the recorder's: it names the setlist app.
  auto mixed = query(App::recorder, Query::recorder_mac_status());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "Geen geverifieerde appstatuskoppeling");
  // contact() is handed an endpoint directly and compares the app itself, with its own message.
  auto woken = contact(App::recorder, *endpoint(App::recorder), false);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "Verkeerde appkoppeling");
  // Proves that all three refusals came before anything was sent.
  EXPECT_TRUE(setlist.requests().empty());
}

TEST(CompanionQuery, AFileLeftBehindReadsButCannotBeReached) {
  TempDir dir;
  Environment environment{{"VOSTEL_RECORDER_DATA", dir.path().string()}};
  std::uint16_t port = 0;
  {
    // The inner scope yields a port that was in use a moment ago and has no listener once the
    // sibling is destroyed.
    SiblingApp gone(App::recorder, dir.path());
    port = gone.port();
  }
  // Writes the file again, so the test does not depend on whether the sibling took its own away.
  vostel::testing::write_file(dir / "companion.json", Endpoint{App::recorder, port, {}}.to_text());
  auto answer = query(App::recorder, Query::diagnostics());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Divodovo is niet bereikbaar op dit toestel");
  // For the same dead port query() names the app, while contact() only says that the app is
  // closed.
  auto woken = contact(App::recorder, *endpoint(App::recorder), true);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "App is afgesloten");
}

TEST(CompanionContact, NeedsExactlyReady) {
  TempDir dir;
  RawResponder responder(App::korvane, dir.path());
  // Built by hand from the responder's port and key; contact() takes the endpoint as given, so no
  // folder variable is needed.
  const Endpoint file{App::korvane, responder.port(), responder.key()};
  struct Case {
    Json reply;
    std::optional<std::string> expected;
  };
  // No expected text means success. One extra member beside "ready" is enough to refuse, as is
  // another app's name.
  const Case cases[] = {
      {Json{{"ready", "korvane"}}, std::nullopt},
      {Json{{"ready", "korvane"}, {"x", 1}}, "App kon niet worden geactiveerd"},
      {Json{{"ready", "recorder"}}, "App kon niet worden geactiveerd"},
      {Json{{"error", "Appvenster nog niet gereed"}}, "Appvenster nog niet gereed"},
  };
  for (const auto& c : cases) {
    responder.reply_with(c.reply);
    auto result = contact(App::korvane, file, true);
    EXPECT_EQ(result.has_value(), !c.expected) << c.reply.dump();
    if (!result && c.expected) {
      EXPECT_EQ(result.error(), *c.expected);
    }
  }
  // The last argument picks the request: true sent "open", false sends "wake". The responder still
  // holds the final case's error, so the result of the second call is dropped and only its request
  // is looked at.
  EXPECT_EQ(responder.requests().back(), (Json{{"open", "korvane"}}));
  (void)contact(App::korvane, file, false);
  EXPECT_EQ(responder.requests().back(), (Json{{"wake", "korvane"}}));
}

TEST(CompanionEnsure, ATestEnvironmentStartsNothingAndBacksOffForThreeSeconds) {
  TempDir dir;
  Environment environment{{"VOSTEL_SHOW_DATA", dir.path().string()}};
  RecordingRunner runner;
  Launcher launcher({.runner = runner.runner()});
  auto first = launcher.ensure(App::setlist);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), test_environment_message);
  // Follows at once, so it falls within the back-off begun by the first failure.
  auto second = launcher.ensure(App::setlist);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), back_off_message);
  EXPECT_TRUE(runner.calls().empty());
  // The process-wide launcher follows the same rule.
  auto real = ensure(App::setlist);
  // The process-wide launcher keeps its own record: it gives the full message although the local
  // one is already backing off. An earlier failed call for this app in the same process could turn
  // this into the back-off text.
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error(), test_environment_message);
  EXPECT_EQ(ensure(App::setlist).error(), back_off_message);
}

TEST(CompanionEnsure, ARunningSetlistAppIsOnlyWoken) {
  SiblingApp setlist(App::setlist);
  Environment environment{{"VOSTEL_SHOW_DATA", setlist.data_dir().string()}};
  RecordingRunner runner;
  Launcher launcher({.runner = runner.runner()});
  ASSERT_TRUE(launcher.ensure(App::setlist));
  // The folder variable forbids starting an app, yet one that answers is still woken: exactly one
  // wake and no command run.
  ASSERT_EQ(setlist.calls().size(), 1u);
  EXPECT_EQ(setlist.calls()[0].call, SiblingApp::Call::wake);
  EXPECT_TRUE(runner.calls().empty());
}

// Mac bundles, without the test markers, with HOME in a temporary folder.
struct InstalledApps {
  // Must stay above environment, whose initializer reads this path; members are built in
  // declaration order.
  TempDir home;
  TempDir system;
  Environment environment{{"HOME", home.path().string()},
                          {"VOSTEL_SHOW_DATA", std::nullopt},
                          {"KORVANE_NATIVE_DATA", std::nullopt},
                          {"VOSTEL_RECORDER_DATA", std::nullopt},
                          {"VOSTEL_OXLI_DEV_ORIGIN", std::nullopt}};
  RecordingRunner runner;

  // Tests that expect a start to go unanswered pass a short limit, or they would wait the full ten
  // seconds.
  Launcher::Options options(std::chrono::milliseconds ready_limit = 10s) {
    return {.runner = runner.runner(),
            .system_applications = system.path(),
            .ready_limit = ready_limit,
            .installed = Launcher::Installed::mac_bundle};
  }
};

TEST(CompanionEnsure, StartsTheUsersOwnBundleInBackgroundAndWaitsForIt) {
  InstalledApps installed;
  const auto own = installed.home / "Applications" / "VOSTEL Dovedovo.app";
  // A bundle exists in both places, so the command below shows that the one under HOME wins.
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(installed.system / "VOSTEL Dovedovo.app");
  std::optional<SiblingApp> started;
  // Plays the app coming up: its endpoint appears in the default data folder while the command
  // "runs". Without this the launcher would wait until its limit and fail.
  installed.runner.on_run([&](const std::vector<std::string>&) {
    started.emplace(App::setlist, installed.home / "Library" / "Application Support" / "nl.vostel.setlist");
  });
  Launcher launcher(installed.options());
  auto ensured = launcher.ensure(App::setlist);
  ASSERT_TRUE(ensured) << ensured.error();
  ASSERT_EQ(installed.runner.calls().size(), 1u);
  // The open command's -g keeps the app from coming to the front and -j starts it hidden; what
  // follows --args goes to the app itself.
  EXPECT_EQ(
      installed.runner.calls()[0].argv,
      (std::vector<std::string>{"/usr/bin/open", "-g", "-j", own.string(), "--args", "--vostel-background"}));
  // The wait is for the open command, which returns once the app is launched, not for the app to
  // end.
  EXPECT_EQ(installed.runner.calls()[0].wait, vostel::process::Wait::until_exit);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->calls().size(), 1u) << "woken once it answered";
}

TEST(CompanionEnsure, LaunchFailuresAreWrappedAndRecorded) {
  InstalledApps installed;
  Launcher launcher(installed.options(300ms));
  auto missing = launcher.ensure(App::korvane);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VOSTEL Korvane: VOSTEL Korvane.app is niet geïnstalleerd op deze Mac");
  auto again = launcher.ensure(App::korvane);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Korvane kon nog niet starten; probeer over enkele seconden opnieuw");

  // The same launcher is used on purpose: Korvane's back-off does not hold up the setlist app.
  std::filesystem::create_directories(installed.system / "VOSTEL Dovedovo.app");
  // A non-zero exit of the command counts as a failed start.
  installed.runner.set_result(1);
  auto refused = launcher.ensure(App::setlist);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "VOSTEL Dovedovo: App kon niet starten");
  // With no bundle under HOME the system folder is used. Index 3 is the path after open, -g and
  // -j, and call 0 is this one because the missing Korvane bundle never reached the runner.
  EXPECT_EQ(installed.runner.calls()[0].argv[3], (installed.system / "VOSTEL Dovedovo.app").string());

  installed.runner.set_result(0);
  // A new launcher, since the old one would answer with the back-off. The command now succeeds,
  // but nothing answers within 300 ms.
  auto silent = Launcher(installed.options(300ms)).ensure(App::setlist);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(),
            "VOSTEL Dovedovo: de achtergrondfunctie is niet gereed. Open of update de app en controleer de "
            "koppeling");

  installed.environment.set("HOME", std::nullopt);
  auto homeless = Launcher(installed.options()).ensure(App::recorder);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "VOSTEL Divodovo: Appinstallatie ontbreekt");
}

TEST(CompanionEnsure, AGateWhoseHolderFailedIsBusy) {
  TempDir dir;
  Environment environment{{"VOSTEL_SHOW_DATA", dir.path().string()}};
  // No recording runner is given, so the folder variable set above is what keeps the Korvane call
  // below from starting an installed app.
  Launcher launcher;
  launcher.mark_gate_failed(App::setlist);
  auto busy = launcher.ensure(App::setlist);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Appstart bezet");
  // The failed gate blocks its own app only. Korvane gets as far as the test environment check,
  // which the setlist app's variable triggers for it too.
  EXPECT_EQ(
      launcher.ensure(App::korvane).error(),
      "VOSTEL Korvane: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
      "gestart");
}

}  // namespace
}  // namespace vostel_network::companion
