/*
 * Drives the recorder through its API against fake launchers and fake Reapers on loopback
 * addresses, and checks how it searches for the paired Mac, adopts or refuses an address, and gets
 * Reaper started. A test puts a pairing and settings on disk, starts the recorder with a shortened
 * schedule, triggers an action and polls the published state until the expected outcome appears. A
 * single launcher port goes into the options, so a second launcher must listen on that same port
 * at another 127.0.0.x address. Order matters throughout: peers are arranged before the action
 * that meets them, and a search must settle before its files or errors are compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "recorder_fixture.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/launcher_peer.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;
using vostel::testing::read_file;
using vostel::testing::write_file;
using Kind = LauncherPeer::RequestKind;

// The peer and the pairing share this key, so answers verify by default; tests that need a failing
// proof sign with 64 other characters instead.
const std::string key = std::string(64, 'c');
const std::string mac_id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class MacSearchTest : public RecorderTest {
 protected:
  LauncherPeer launcher{{key, mac_id, "Studio"}, "127.0.0.2"};

  RecorderOptions options() const {
    RecorderOptions o = link();
    o.launcher.port = launcher.port();
    // These values surface in the back-off test as waits of 100, 200 and then 300 ms after
    // failures, and about 600 ms after a verified search.
    o.search = {300ms, 600ms, 50ms, 300ms};  // a hundredth of the real schedule
    return o;
  }

  // Writes the pairing that the recorder reads from reaper-launcher.json. An empty host_id gives a
  // pairing that does not yet name a particular Mac. A failed ASSERT here leaves this helper, not
  // the calling test.
  void pair(std::string host, std::string host_id = mac_id) {
    launcher::Config config{std::move(host), key, std::move(host_id), "Studio", {}, {}};
    ASSERT_TRUE(launcher::write_config(dir.path(), config));
  }

  // The fixed client and the sequence number 4 let a test compare the whole settings file and see
  // that a host change leaves both alone.
  void settings_host(const std::string& host) {
    ASSERT_TRUE(atomic(dir / "settings.json", Settings{host, "11111111-2222-4333-8444-555555555555", 4}));
  }

  // Also holds when no search has started, so call it after the API call that begins one.
  bool search_ends() {
    return state_becomes([](const Json& s) { return s["launcher"]["searching"] == false; });
  }
};

// Five failing probes give four gaps to measure; the sixth probe verifies and the seventh shows
// the longer wait that follows success.
TEST_F(MacSearchTest, FailedSearchesBackOffAndAVerifiedOneWaitsLongest) {
  pair("127.0.0.2");
  settings_host("127.0.0.2");
  launcher.sign_answers_with(std::string(64, 'd'));  // every probe fails: nothing verified
  start(options());
  ASSERT_TRUE(launcher.wait_for_count(Kind::health, 5, 5s));
  // The key changes back during the 300 ms pause after the fifth probe, so the sixth is the first
  // to verify.
  launcher.sign_answers_with(key);
  ASSERT_TRUE(launcher.wait_for_count(Kind::health, 7, 5s));
  const auto health = launcher.requests(Kind::health);
  const std::vector<std::chrono::milliseconds> expected = {100ms, 200ms, 300ms, 300ms};
  // Waits double from 100 ms and stop growing at 300 ms. For i = 2 the gap must be at least 290 ms
  // and under 450 ms: the small margin below absorbs timer rounding, the wide one above a busy
  // machine.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(health[i + 1].arrival - health[i].arrival);
    EXPECT_GE(gap, expected[i] - 10ms) << "after failure " << i + 1;
    EXPECT_LT(gap, expected[i] + 150ms) << "after failure " << i + 1;
  }
  // health[5] is the first verified search; the next one comes after the long wait.
  const auto after_verified =
      std::chrono::duration_cast<std::chrono::milliseconds>(health[6].arrival - health[5].arrival);
  // The lower bound lies far above the 300 ms ceiling for failures, so a verified search that fell
  // back to the failure schedule would be caught.
  EXPECT_GE(after_verified, 590ms);
  EXPECT_LT(after_verified, 800ms);
  EXPECT_EQ(state()["launcher"]["error"], "");
  EXPECT_EQ(state()["launcher"]["verified"], true);
}

TEST_F(MacSearchTest, ThePairedMacAtANewAddressIsAdoptedAndFollowingStaysOff) {
  settings_host("127.0.0.5");
  RecorderOptions o = options();
  LauncherPeer moved({key, mac_id, "Studio"}, "127.0.0.6", launcher.port());
  o.launcher.browser = scripted_browser({{launcher.port(), {"127.0.0.6"}}});
  start(o);
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  // Written after following is enabled: without a pairing no automatic search contacts a launcher,
  // so the move cannot be adopted before there is an enabled state to switch off.
  pair("127.0.0.5");
  ASSERT_TRUE(api("launcher_find"));
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["host"] == "127.0.0.6"; })) << state().dump();
  const Json s = state();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["start_notice"],
            "De bekende opname-Mac is op een nieuw adres gevonden. Opnamevolgen blijft uit.");
  EXPECT_EQ(s["launcher"]["host"], "127.0.0.6");
  EXPECT_EQ(s["launcher"]["searching"], false);
  EXPECT_EQ(s["launcher"]["error"], "");
  // The new address goes to the front of the list and the old one stays behind it. Comparing the
  // raw text also pins the field order.
  EXPECT_EQ(read_file(dir / "reaper-launcher.json"),
            R"({"host":"127.0.0.6","key":")" + key + R"(","host_id":")" + mac_id +
                R"(","name":"Studio","addresses":["127.0.0.6","127.0.0.5"]})");
  EXPECT_EQ(read_file(dir / "settings.json"),
            R"({"host":"127.0.0.6","client":"11111111-2222-4333-8444-555555555555","next_seq":4})");
}

TEST_F(MacSearchTest, WithoutPairingOnlyAnExplicitSearchRunsAndSaysWhy) {
  start(options());
  std::this_thread::sleep_for(400ms);  // past the first recheck
  EXPECT_TRUE(launcher.requests().empty());
  const std::string unpaired = "Reaper-startdienst is nog niet gekoppeld op dit toestel";
  auto answer = api("launcher_find");
  ASSERT_TRUE(answer);
  // Without a pairing the search ends at once: on a busy machine it may already be over when the answer is
  // made.
  const Json& launcher_answer = (*answer)["launcher"];
  EXPECT_TRUE(launcher_answer["searching"] == true || launcher_answer["error"] == unpaired) << answer->dump();
  ASSERT_TRUE(search_ends());
  EXPECT_EQ(state()["launcher"]["error"], unpaired);
}

// A command that Reaper has received but not confirmed blocks choosing another Mac.
TEST_F(MacSearchTest, AChoiceWhileACommandIsPendingIsRefused) {
  reaper.never_confirm();
  start(options());
  ASSERT_TRUE(api("prepare_night"));
  // Waits until the command has really reached Reaper, so the choice below meets a pending command
  // and not one still being prepared.
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  pair("127.0.0.2");
  ASSERT_TRUE(api("launcher_select", {{"host", "127.0.0.2"}}));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["launcher"]["searching"] == false &&
           s["launcher"]["error"] == "Wacht op de huidige Divodovo-opdracht voordat je de Mac kiest";
  })) << state().dump();
  // No request at all shows that the refusal comes before the launcher is contacted.
  EXPECT_TRUE(launcher.requests().empty());
}

TEST_F(MacSearchTest, AnAddressChangedDuringTheSearchKeepsItsResultOut) {
  pair("127.0.0.2", "");
  settings_host("127.0.0.2");
  // Holds the answer back long enough for the address change to land between the request and its
  // answer.
  launcher.set_answer_delay(400ms);
  start(options());
  ASSERT_TRUE(launcher.wait_for_count(Kind::health, 1, 3s));  // the first search is under way
  ASSERT_TRUE(api("host", {{"host", "127.0.0.9"}}));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["launcher"]["error"] == "Mac-adres is intussen gewijzigd; zoekresultaat niet toegepast";
  })) << state().dump();
  // The address entered by hand wins over the outcome of a search that began before it.
  EXPECT_EQ(state()["host"], "127.0.0.9");
}

// Runs one table of bad answers against an already verified pairing. For each it expects the
// specific message, a cleared verified flag and an unchanged pairing file.
TEST_F(MacSearchTest, ARefusedChoiceShowsItsReasonAndLeavesThePairingAlone) {
  pair("127.0.0.2");
  RecorderOptions o = options();
  // Keeps the next automatic search out of the loop; it would contact the good launcher and could
  // replace the error being checked.
  o.search.recheck = 60s;
  start(o);
  // The first automatic search verifies the Mac and rewrites the pairing; only then is it settled.
  ASSERT_TRUE(launcher.wait_for_count(Kind::health, 1, 3s));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["launcher"]["searching"] == false && s["launcher"]["verified"] == true;
  }));
  const std::string stored = read_file(dir / "reaper-launcher.json");
  const std::string other_mac = "Deze Mac hoort niet bij de bewaarde startkoppeling";
  // The arrange function spoils one aspect of an otherwise correct launcher, so the expected error
  // can be tied to that aspect.
  struct Case {
    std::string name;
    std::function<void(LauncherPeer&)> arrange;
    std::string error;
  };
  // A wrong key, another host_id and an upper-case proof share one message, so the proof is
  // compared case-sensitively. Missing identity fields each have their own message, while a name
  // that is present but 321 characters long or holds a tab counts as an invalid identity. Size,
  // status and timeout failures are told apart from bad content.
  const std::vector<Case> cases = {
      {"wrong key", [](LauncherPeer& p) { p.sign_answers_with(std::string(64, 'e')); }, other_mac},
      {"another Mac", [](LauncherPeer& p) { p.set_host_id("11111111-2222-4333-8444-555555555555"); },
       other_mac},
      {"upper-case proof", [](LauncherPeer& p) { p.set_upper_case_proof(true); }, other_mac},
      {"host_id null", edit([](Json& a) { a["host_id"] = nullptr; }), "Mac-identiteit ontbreekt"},
      {"name missing", edit([](Json& a) { a.erase("name"); }), "Mac-naam ontbreekt"},
      {"long name", [](LauncherPeer& p) { p.set_name(std::string(321, 'n')); }, "Ongeldige Mac-identiteit"},
      {"control character", [](LauncherPeer& p) { p.set_name("a\tb"); }, "Ongeldige Mac-identiteit"},
      {"wrong protocol", edit([](Json& a) { a["protocol"] = "x"; }), "Geen Divodovo-startdienst"},
      {"proof missing", edit([](Json& a) { a.erase("proof"); }), "Mac-identiteit is niet geverifieerd"},
      {"not JSON", [](LauncherPeer& p) { p.set_health_body("nee"); }, "Mac-antwoord ongeldig"},
      {"oversized", [](LauncherPeer& p) { p.pad_answer_to(8193); }, "Mac-antwoord te groot"},
      {"error status", [](LauncherPeer& p) { p.set_health_status(500); },
       "Mac-startdienst weigert de koppeling"},
      {"slow", [](LauncherPeer& p) { p.set_answer_delay(1s); }, "Mac-startdienst niet bereikbaar"},
      {"no identity", [](LauncherPeer& p) { p.set_without_identity(true); },
       "Deze oudere startdienst gebruikt nog het handmatige Mac-adres"},
  };
  for (const auto& c : cases) {
    // A new peer per round, closed at the end of it, keeps one case's arrangement from leaking
    // into the next.
    LauncherPeer other({key, mac_id, "Studio"}, "127.0.0.3", launcher.port());
    c.arrange(other);
    ASSERT_TRUE(api("launcher_select", {{"host", "127.0.0.3"}}));
    ASSERT_TRUE(search_ends()) << c.name;
    EXPECT_EQ(state()["launcher"]["error"], c.error) << c.name;
    // The flag was true before the loop, so the first case shows that a refused choice clears it
    // even though the stored pairing survives.
    EXPECT_EQ(state()["launcher"]["verified"], false) << c.name;
    EXPECT_EQ(read_file(dir / "reaper-launcher.json"), stored) << c.name;
  }
}

// Adds a fake Reaper on the Mac's address, so that one host setting leads to both the launcher and
// Reaper, each on its own port.
class ReaperStartTest : public MacSearchTest {
 protected:
  ReaperPeer mac_reaper{"127.0.0.2"};

  // Brings the recorder to a verified Mac before a start is requested. The wait is how long a
  // start may take until the script connects. Callers make Reaper refuse connections and set
  // launcher statuses beforehand, so the recorder never sees the default behaviour first.
  void start_on_mac(std::chrono::milliseconds wait) {
    pair("127.0.0.2");
    settings_host("127.0.0.2");
    RecorderOptions o = options();
    o.link.port = mac_reaper.port();
    o.search.recheck = 60s;
    o.reaper_start_wait = wait;
    start(o);
    // The first automatic search verifies the Mac at its own address; let it settle first.
    ASSERT_TRUE(launcher.wait_for_count(Kind::health, 1, 3s));
    ASSERT_TRUE(state_becomes([](const Json& s) {
      return s["launcher"]["searching"] == false && s["launcher"]["verified"] == true;
    }));
  }
};

TEST_F(ReaperStartTest, ThroughTheLauncherUntilTheScriptConnects) {
  mac_reaper.refuse_connections();
  start_on_mac(5s);
  auto answer = api("start_reaper");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["starting_reaper"], true);
  EXPECT_EQ((*answer)["start_notice"], "Reaper wordt op de achtergrond geopend op de Mac…");
  // The notices follow the stages: requested, opened by the launcher, connected. Reaper keeps
  // refusing until the middle notice has been seen, otherwise that stage could pass unnoticed.
  ASSERT_TRUE(launcher.wait_for_count(Kind::start, 1, 3s));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["start_notice"] == "Reaper geopend · wachten op de Divodovo-verbinding…";
  })) << state().dump();
  mac_reaper.listen_again();
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["starting_reaper"] == false &&
           s["start_notice"] == "Reaper is verbonden. Je kunt de avond klaarzetten.";
  })) << state().dump();
  ASSERT_TRUE(api("start_reaper"));
  // The count still stands at one from the first start, so the second call succeeded without
  // sending another request.
  EXPECT_EQ(launcher.requests(Kind::start).size(), 1u) << "connected: nothing to start";
}

TEST_F(ReaperStartTest, AScriptThatDoesNotConnectInTimeIsNamed) {
  mac_reaper.refuse_connections();
  // The launcher accepts the start, but Reaper goes on refusing, so the 300 ms run out and the
  // notice points to a possible dialog.
  start_on_mac(300ms);
  ASSERT_TRUE(api("start_reaper"));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["starting_reaper"] == false && s["start_notice"] ==
                                                "Reaper is geopend, maar de Divodovo-verbinding is nog niet "
                                                "klaar. Controleer een eventuele dialoog op "
                                                "de Mac.";
  })) << state().dump();
}

// A launcher that answers 500 ends the attempt with its own notice, distinct from the one for a
// wait that ran out.
TEST_F(ReaperStartTest, AFailedStartBecomesTheNotice) {
  mac_reaper.refuse_connections();
  launcher.set_start_status(500);
  start_on_mac(5s);
  ASSERT_TRUE(api("start_reaper"));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["starting_reaper"] == false &&
           s["start_notice"] == "De Mac kon Reaper niet openen. Controleer Reaper op de Mac.";
  })) << state().dump();
}

// No pairing or host is written here, so the start goes through the local runner and the launcher
// hears nothing.
TEST_F(ReaperStartTest, OnThisDeviceTheRunnerOpensReaper) {
  reaper.refuse_connections();
  RecorderOptions o = options();
  // Atomic because the runner may be called on a thread other than the test's.
  std::atomic<int> calls = 0;
  o.launcher.runner = [&calls](const std::vector<std::string>& argv, vostel::process::Wait) -> Result<int> {
    ++calls;
    EXPECT_EQ(argv, std::vector<std::string>{"reaper"});
    // The system's text is replaced by the recorder's own notice, and the count below shows that a
    // failed launch is not retried.
    return vostel::fail("No such file or directory");
  };
  start(o);
  ASSERT_TRUE(api("start_reaper"));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["starting_reaper"] == false && s["start_notice"] == "Reaper kon niet worden geopend";
  })) << state().dump();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(launcher.requests().empty());
}

}  // namespace
}  // namespace vostel_recorder_core
