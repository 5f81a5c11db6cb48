/*
 * Runs a Divodovo recorder against a simulated REAPER peer and a simulated song source on local
 * addresses, and checks three things: the JSON state it reports, the commands that reach the peer,
 * and the settings files on disk. The recorder works on its own threads, so a request can be
 * accepted before its effect shows; tests therefore poll the state or wait on the peer before they
 * check. Peer behaviour that a step depends on is set before that step. Where nothing may happen,
 * a test sleeps briefly first, so a late command would still be caught. The DivodovoStart tests
 * call the start function directly, because they look at refusals and at files prepared
 * beforehand.
 */
#include "vostel_recorder_core/divodovo.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "recorder_fixture.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/refused_random.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;
using Kind = ReaperPeer::RequestKind;

// Adds to the shared fixture a way to freeze the recorder at one repeatable point: a song start
// has been chosen, but its save has not finished and its command has not gone out. Tests that need
// this moment call the helper and later release the hold themselves.
class DivodovoTest : public RecorderTest {
 protected:
  // Following, with the recorder thread held in the save of the first song's start.
  void start_held_in_a_song_start(ThreadHold& hold, RecorderOptions options) {
    // The options are a copy, so the hook has to be in them before start takes them. The hold is
    // armed before the songs are chosen; otherwise the save could pass the hook without stopping.
    options.before_command_save = hold.hook();
    hold.arm();
    start(options);
    follow_and_connect();
    // Two choices are needed because the first event seen after a start gives no command. Event 1
    // only sets the point to compare with, and event 2 is the change that becomes a song start.
    setlist.choose("S", 1, "Zoutelande", title_port);
    setlist.choose("S", 2, "Zoutelande", title_port);
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // therefore check HasFatalFailure straight afterwards.
    ASSERT_TRUE(hold.reached());
  }
};

TEST_F(DivodovoTest, AFreshStartHasTheDefaultStateAndWritesItsSettings) {
  start();
  const Json s = state();
  std::vector<std::string> keys;
  // Collecting the whole key list makes the test fail on an added key as well as on a missing or
  // renamed one, so a change to the state's shape has to be made here too.
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"busy", "connected", "enabled", "error", "host", "launcher",
                                            "local_error", "network_error", "reaper_closed", "remote", "song",
                                            "start_notice", "starting_reaper", "suite_profile",
                                            "suite_profile_error", "uncertain", "usb"}));
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["busy"], false);
  EXPECT_TRUE(s["remote"].is_null());
  EXPECT_TRUE(s["song"].is_null());
  EXPECT_TRUE(s["suite_profile"].is_null());
  EXPECT_EQ(s["usb"].size(), 37u);
  EXPECT_EQ(s["usb"]["mode"], "reaper");
  for (const char* text : {"error", "network_error", "local_error", "start_notice", "suite_profile_error"}) {
    EXPECT_EQ(s[text], "") << text;
  }
  EXPECT_EQ(s["launcher"].dump(),
            R"({"candidates":[],"configured":false,"error":"","searching":false,"verified":false})");
  // The settings are read back from disk, not from the state, which shows that a first start
  // writes the file without waiting for a command.
  auto settings = load_settings(dir / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->next_seq, 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(DivodovoTest, ANewSongChoiceBecomesExactlyOneConfirmedSongStart) {
  start();
  follow_and_connect();
  std::optional<std::uint64_t> saved_at_arrival;
  // The callback reads the file at the moment the command arrives. Reading it after the test would
  // show 2 as well, but would not prove that the save came before the sending.
  reaper.on_command(
      [&](const ReaperPeer::Request&) { saved_at_arrival = load_settings(dir / "settings.json")->next_seq; });
  setlist.choose("S", 5, "Zoutelande", title_port);
  ASSERT_TRUE(setlist.acknowledgement());
  // Gives a wrongly sent command for event 5 time to go out before event 6 replaces it. The single
  // command found below must then carry the title of event 6.
  std::this_thread::sleep_for(1s);
  setlist.choose("S", 6, "Één/twee?", title_port);
  ASSERT_TRUE(setlist.acknowledgement());
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  // Waiting for the remote sequence number as well as for busy matters: busy is also false before
  // the command begins, so on its own it could match too early.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["busy"] == false && s["remote"]["seq"] == 1; }))
      << state().dump();
  std::this_thread::sleep_for(300ms);  // nothing further may follow

  const auto commands = reaper.requests(Kind::cmd);
  ASSERT_EQ(commands.size(), 1u);
  const Json& record = *commands[0].record;
  EXPECT_EQ(record["action"], "song_start");
  // The accents, slash and question mark must reach the peer unchanged; the title in the command
  // is the chosen one, not a cleaned-up file name.
  EXPECT_EQ(record["title"], "Één/twee?");
  EXPECT_EQ(record["seq"], 1);
  EXPECT_EQ(record["client"], load_settings(dir / "settings.json")->client);
  EXPECT_EQ(saved_at_arrival, 2u) << "next_seq is saved before the command goes out";
  EXPECT_EQ(state()["song"]["event"], 6);
  EXPECT_EQ(state()["error"], "");
}

TEST_F(DivodovoTest, APageCommandDuringASongStartsSaveIsRefusedNotDropped) {
  ThreadHold hold;
  start_held_in_a_song_start(hold, link());
  ASSERT_FALSE(HasFatalFailure());
  // All three are refused in the answer itself, so the caller learns at once that nothing was
  // queued. The recorder thread is still held here, so the refusal cannot depend on that thread
  // getting round to the request.
  for (const char* path : {"song_stop", "close_night", "prepare_night"}) {
    auto answer = api(path);
    ASSERT_FALSE(answer) << path << " was taken while the song start was being saved";
    EXPECT_EQ(answer.error(), "Wacht tot de vorige opdracht is bevestigd") << path;
  }
  EXPECT_EQ(state()["busy"], true);
  hold.release();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["busy"] == false && s["remote"]["seq"] == 1; }))
      << state().dump();
  // One command in total shows that none of the three refused requests was kept and sent after the
  // release.
  const auto commands = reaper.requests(Kind::cmd);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ((*commands[0].record)["action"], "song_start");
  EXPECT_EQ(state()["error"], "");
  // A refused close_night must have no side effects either: following is still on, although an
  // accepted one may switch it off.
  EXPECT_EQ(state()["enabled"], true);
}

TEST_F(DivodovoTest, AFailedSaveBeforeACommandSendsNothingAndSaysWhy) {
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; }));
  // A folder where the save writes its temporary file makes exactly that step fail.
  std::filesystem::create_directory(dir / "settings.tmp");
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["busy"] == false && s["error"] != ""; }))
      << state().dump();
  // Nothing left the recorder, so there is no doubt about what REAPER did. Uncertain is kept for
  // commands that may have arrived.
  EXPECT_EQ(state()["uncertain"], false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reaper.requests(Kind::cmd).empty());
  // The file still holds 1 because the save failed, while the number in memory has already moved
  // on to 2.
  EXPECT_EQ(load_settings(dir / "settings.json")->next_seq, 1u);

  // The raised number is kept in memory and saved with the next command, so no number is used twice.
  std::filesystem::remove(dir / "settings.tmp");
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  // Number 1 was used up by the attempt that failed, so this command carries 2 and the file then
  // holds 3.
  EXPECT_EQ((*reaper.requests(Kind::cmd)[0].record)["seq"], 2);
  EXPECT_EQ(load_settings(dir / "settings.json")->next_seq, 3u);
}

TEST_F(DivodovoTest, FollowingOffUpdatesTheSongButSendsNothing) {
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; }));
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "twee", title_port);
  // Event 2 in the state proves that the recorder has taken in the second choice. Without this
  // wait, an empty command list could just mean that the choice had not arrived yet.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["song"].is_object() && s["song"]["event"] == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(reaper.requests(Kind::cmd).empty());
  EXPECT_EQ(state()["error"], "");
}

TEST_F(DivodovoTest, AnUnconfirmedCommandIsNeverResentAndALateConfirmationCounts) {
  // Set before the start, so that the first command already goes without a confirmation.
  reaper.never_confirm();
  start();
  ASSERT_TRUE(api("prepare_night"));
  // The second request is made right after the first, without waiting for the command to arrive: a
  // command counts as pending from the moment its request is accepted. Starting REAPER is blocked
  // by the same pending command, but with its own message.
  EXPECT_EQ(api("prepare_night").error(), "Wacht tot de vorige opdracht is bevestigd");
  EXPECT_EQ(api("start_reaper").error(), "Wacht op de huidige Divodovo-opdracht");
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  // Once the confirmation limit has passed, busy drops but uncertain stays. The recorder stops
  // waiting without claiming that the command failed.
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["busy"] == false && s["uncertain"] == true &&
           s["error"] == "Geen opdrachtbevestiging; niet opnieuw verstuurd. Controleer Reaper";
  })) << state().dump();
  EXPECT_EQ(reaper.requests(Kind::cmd).size(), 1u);

  // The late confirmation carries an error text. It settles the doubt, so uncertain clears, and
  // its text replaces the message about the missing confirmation.
  ASSERT_TRUE(reaper.confirm_last("Project niet gevonden"));
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["uncertain"] == false; })) << state().dump();
  EXPECT_EQ(state()["error"], "Project niet gevonden");
  EXPECT_EQ(reaper.requests(Kind::cmd).size(), 1u);
}

TEST_F(DivodovoTest, ANewChoiceWhileACommandIsUnconfirmedIsRefused) {
  reaper.never_confirm();
  start();
  follow_and_connect();
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  // Event 1 is the starting point and event 2 the real choice. The choice is refused with a
  // message and not queued, so the user has to choose the song again.
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "twee", title_port);
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["error"] ==
           "Nieuwe nummerkeuze niet opgenomen: verbinding of vorige opdracht niet gereed. Kies het nummer "
           "opnieuw "
           "wanneer Divodovo klaar is";
  })) << state().dump();
  EXPECT_EQ(reaper.requests(Kind::cmd).size(), 1u);
}

TEST_F(DivodovoTest, NothingListeningGivesTheUnreachableMessages) {
  reaper.refuse_connections();
  start();
  const std::string unreachable =
      "Reaper niet bereikbaar. Controleer Mac, wifi en webbediening op poort 8080";
  ASSERT_TRUE(state_becomes([&](const Json& s) { return s["network_error"] == unreachable; }))
      << state().dump();
  ASSERT_TRUE(api("prepare_night"));
  // Even a refused connection leaves the command uncertain, not failed. The error joins the
  // network message to a note that the confirmation will still be asked for and the command not
  // sent again.
  ASSERT_TRUE(state_becomes([&](const Json& s) {
    return s["uncertain"] == true && s["connected"] == false &&
           s["error"] == unreachable + ". Bevestiging wordt nagevraagd; opdracht niet opnieuw verstuurd";
  })) << state().dump();
}

TEST_F(DivodovoTest, AFrozenScriptCountsAsNotRespondingAndGetsNoHeartbeats) {
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; }));
  // A heartbeat must have been seen first; otherwise the unchanged count further down would also
  // hold for a recorder that never sends them.
  ASSERT_TRUE(reaper.wait_for_count(Kind::heartbeat, 1, 3s));
  reaper.freeze_controller_time(true);
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["connected"] == false &&
           s["network_error"] ==
               "Reaper-script reageert niet. Controleer of er op de Mac een venster op bevestiging wacht";
  })) << state().dump();
  // The count is taken only after the state shows the loss of connection, so heartbeats sent
  // before the freeze was noticed do not matter.
  const auto heartbeats = reaper.requests(Kind::heartbeat).size();
  std::this_thread::sleep_for(700ms);  // more than three heartbeat intervals
  EXPECT_EQ(reaper.requests(Kind::heartbeat).size(), heartbeats);
  reaper.freeze_controller_time(false);
  ASSERT_TRUE(
      state_becomes([](const Json& s) { return s["connected"] == true && s["network_error"] == ""; }));
}

TEST_F(DivodovoTest, EachSafetyTriggerSwitchesFollowingOffInReaperOnlyMode) {
  struct Case {
    const char* name;
    std::function<void(ReaperPeer&)> trigger;
  };
  const Case cases[] = {
      {"audio fault", [](ReaperPeer& peer) { peer.set_audio_fault(true); }},
      {"project not available", [](ReaperPeer& peer) { peer.set_project_available(false); }},
      {"REAPER closing",
       [](ReaperPeer& peer) {
         // Both values are set because a normal end of the evening reports a closing REAPER
         // together with the state "closed".
         peer.set_reaper_closing(true);
         peer.set_state("closed");
       }},
  };
  // One recorder serves all the cases, so each round has to undo what the previous trigger changed
  // in the peer.
  start();
  for (const auto& c : cases) {
    reaper.set_audio_fault(false);
    reaper.set_project_available(true);
    reaper.set_reaper_closing(false);
    reaper.set_state("idle");
    // Waits until the recorder itself has seen the reset. If following were switched on while the
    // last known status still held the old fault, that fault could switch it off and the new
    // trigger would prove nothing.
    ASSERT_TRUE(state_becomes([](const Json& s) {
      const Json& remote = s["remote"];
      return remote.is_object() && remote["state"] == "idle" && remote["project_available"] == true &&
             remote["audio_fault"] == false;
    })) << c.name;
    follow_and_connect();
    c.trigger(reaper);
    // EXPECT and not ASSERT, so one trigger that does not work still lets the remaining ones be
    // tried.
    EXPECT_TRUE(state_becomes([](const Json& s) { return s["enabled"] == false; }))
        << c.name << ": " << state().dump();
  }
}

TEST_F(DivodovoTest, AnAudioFaultLeavesFollowingOnWhenTheMixerRecordsToo) {
  // The mode is put in place before the start, which reads usb.json. With "both" the mixer can go
  // on recording, so a fault in REAPER alone is no reason to stop following.
  vostel::testing::write_file(dir / "usb.json", R"({"mode":"both","host":""})");
  start();
  follow_and_connect();
  reaper.set_audio_fault(true);
  // The fault must have reached the recorder before the pause begins; only then does following
  // that stays on mean something.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["remote"]["audio_fault"] == true; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state()["enabled"], true);
}

TEST_F(DivodovoTest, ReaperClosedAtTheEndOfTheEveningIsSavedNotAnError) {
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; }));
  reaper.set_state("closed");
  reaper.set_reaper_closing(true);
  // The recorder has to see the closed state before the connection goes away. That last status is
  // what separates a finished evening from a Mac that cannot be reached, which would give a
  // network error.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["remote"]["state"] == "closed"; }));
  reaper.refuse_connections();
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["reaper_closed"] == true && s["network_error"] == "" &&
           s["start_notice"] ==
               "Avond bewaard. Reaper is afgesloten. Je kunt Reaper opnieuw starten voor een nieuwe avond.";
  })) << state().dump();
}

TEST_F(DivodovoTest, AHostChangeIsTrimmedAndTakenByTheRecorder) {
  reaper.never_confirm();
  start();
  follow_and_connect();
  // A command past its limit leaves the fate unknown; the new address starts from a clean slate.
  ASSERT_TRUE(api("prepare_night"));
  // Busy must be over before the host is changed, because a change during an awaited command is
  // turned down. What remains is the uncertain mark, which the new address has to clear.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["uncertain"] == true && s["busy"] == false; }))
      << state().dump();
  // Another loopback address on the same port: a host change replaces only the address, so the
  // second peer must listen on the port that the recorder already uses.
  ReaperPeer other("127.0.0.7", reaper.port());
  other.refuse_connections();  // so the state shows the change itself, before any status of the new Mac
  ASSERT_TRUE(api("host", {{"host", "  127.0.0.7 "}}));
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["host"] == "127.0.0.7"; })) << state().dump();
  const Json changed = state();
  EXPECT_TRUE(changed["remote"].is_null()) << changed.dump();
  EXPECT_EQ(changed["enabled"], false);
  EXPECT_EQ(changed["uncertain"], false);
  EXPECT_EQ(changed["connected"], false);
  EXPECT_EQ(changed["error"], "");
  EXPECT_EQ(load_settings(dir / "settings.json")->host, "127.0.0.7");
  // Only now may the new peer answer. A status request arriving there shows that the recorder
  // really talks to the new address and does not just display it.
  other.listen_again();
  ASSERT_TRUE(other.wait_for_count(Kind::status, 1, 3s));
  EXPECT_EQ(api("host", {{"host", "mac..local"}}).error(),
            "Vul alleen het adres van de opname-Mac in. Op de bandwifi kan dat anders zijn; kies Zoek "
            "opname-Mac of "
            "koppel de Mac in Divodovo");
}

TEST_F(DivodovoTest, AHostChangeWaitsForTheAwaitedCommand) {
  reaper.never_confirm();
  RecorderOptions options = link();
  // A long limit keeps the command awaited during the checks below. With a short one it could
  // become uncertain first, and the host change would then be accepted.
  options.link.confirmation_limit = 10s;
  start(options);
  follow_and_connect();
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(reaper.wait_for_commands(1, 3s));
  // The request itself succeeds because the address is valid. The recorder turns the change down
  // afterwards, so the reason appears in the state and not in this answer.
  ASSERT_TRUE(api("host", {{"host", "127.0.0.7"}}));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["error"] == "Wacht tot de huidige opdracht klaar is voordat je het Mac-adres wijzigt";
  })) << state().dump();
  const Json s = state();
  EXPECT_EQ(s["host"], "127.0.0.1");
  EXPECT_EQ(s["enabled"], false) << "a host change switches following off even when it must wait";
  EXPECT_EQ(s["busy"], true);
  EXPECT_EQ(load_settings(dir / "settings.json")->host, "127.0.0.1");
}

TEST_F(DivodovoTest, RequestRefusals) {
  start();
  struct Case {
    std::string path;
    Json body;
    std::string error;
  };
  // The cases cover wrong types and near misses: the text "true" is not a boolean, an array has no
  // "enabled" field, paths are case-sensitive, and an unknown path starting with "usb_" gets the
  // USB message, even with nothing after the prefix.
  const Case cases[] = {
      {"enable", {{"enabled", "true"}}, "Schakelaar ontbreekt"},
      {"enable", Json::array(), "Schakelaar ontbreekt"},
      {"State", Json::object(), "Onbekende Divodovo-opdracht"},
      {"usb_Record", {{"title", "x"}}, "Onbekende USB-opdracht"},
      {"usb_", Json::object(), "Onbekende USB-opdracht"},
      {"launcher_select",
       {{"host", "-mac"}},
       "Vul alleen het adres van de opname-Mac in. Op de bandwifi kan dat anders zijn; kies Zoek opname-Mac "
       "of koppel "
       "de Mac in Divodovo"},
  };
  for (const auto& c : cases) {
    auto answer = api(c.path, c.body);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.error) << c.path;
  }
  // None of the refused enable requests may have switched following on. After a proper switch-on,
  // the mode change is refused because following is on.
  EXPECT_EQ(state()["enabled"], false);
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  EXPECT_EQ(api("usb_mode", {{"mode", "usb"}}).error(), "Zet Opnemen volgt dovedovo eerst uit");
}

TEST_F(DivodovoTest, CloseEndsEveryRequest) {
  start();
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  EXPECT_TRUE(recorder->available());
  recorder->close();
  // Closing twice must be harmless, since a caller may close a recorder that is already closed.
  recorder->close();
  EXPECT_FALSE(recorder->available());
  // After closing, even a plain state request gets the closing message, so callers cannot mistake
  // an old state for a live one.
  for (const char* path : {"state", "enable", "prepare_night", "usb_record"}) {
    auto answer = recorder->api(path, Json::object());
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "Divodovo sluit af");
  }
}

// A start that failed later on closes the recorder before it lets go of its lock: the next start must find
// both ports free, not merely on their way to being closed. The recorder thread is held in the middle of a
// song start, so it keeps the title port for as long as the test wants.
TEST_F(DivodovoTest, ClosedAndAwaitedItHasLetGoOfBothPorts) {
  ThreadHold hold;
  RecorderOptions options = link();
  // Picks a known free port, so that the test can try to bind the same one after the close.
  options.sample_port = free_udp_port();
  start_held_in_a_song_start(hold, options);
  ASSERT_FALSE(HasFatalFailure());

  // The wait runs out and reports false, but the close has been asked for. The second call, after
  // the release, only has to wait for the thread to finish.
  EXPECT_FALSE(recorder->close_and_wait(100ms)) << "the recorder thread still holds the title port";
  hold.release();
  ASSERT_TRUE(recorder->close_and_wait(10s));
  for (const std::uint16_t port : {title_port, options.sample_port}) {
    // Binding succeeds only once the recorder has given up the port. The socket is a temporary and
    // closes again at the end of the statement.
    EXPECT_TRUE(vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", port))) << port;
  }
}

TEST_F(DivodovoTest, BackgroundBusyWhileACommandIsPendingOrReaperRecords) {
  reaper.never_confirm();
  start();
  EXPECT_FALSE(recorder->background_busy());
  reaper.set_state("recording");
  ASSERT_TRUE(eventually([&] { return recorder->background_busy(); }));
  reaper.set_state("idle");
  ASSERT_TRUE(eventually([&] { return !recorder->background_busy(); }));
  ASSERT_TRUE(api("prepare_night"));
  // Checked without waiting: the pending command must count as soon as the request has been
  // accepted, before the recorder thread has dealt with it.
  EXPECT_TRUE(recorder->background_busy());
}

TEST_F(DivodovoTest, ATakenTitlePortOnlySetsTheLocalError) {
  // Taken before the start and held until the test ends, so the recorder finds the port in use.
  // The start still succeeds, and requests are still answered.
  auto taken = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", title_port));
  ASSERT_TRUE(taken);
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["local_error"] == "Titelpoort 17768 is al in gebruik; sluit de andere Divodovo";
  }));
  EXPECT_TRUE(api("state"));
}

TEST_F(DivodovoTest, InUsbOnlyModeReaperTakesNoPart) {
  vostel::testing::write_file(dir / "usb.json", R"({"mode":"usb","host":""})");
  start();
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["usb"]["busy"] == false; }));
  auto prepared = api("prepare_night");
  ASSERT_TRUE(prepared);
  // The request succeeds without leaving a command pending, because there is no REAPER part to
  // wait for in this mode.
  EXPECT_EQ((*prepared)["busy"], false);
  auto closed = api("close_night");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["enabled"], false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(reaper.requests(Kind::cmd).empty());
  EXPECT_TRUE(reaper.requests(Kind::heartbeat).empty());
}

TEST_F(DivodovoTest, AFailedUsbRequestSwitchesFollowingOffInUsbOnlyMode) {
  vostel::testing::write_file(dir / "usb.json", R"({"mode":"usb","host":""})");
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["usb"]["busy"] == false; }));
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  // Following must be seen on first; otherwise the later false could be the starting value and not
  // the result of the failed request.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["enabled"] == true; }));
  ASSERT_TRUE(api("usb_files"));
  // Without a mixer the request fails; the worker switches USB following off, and the next request shows it.
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["usb"]["error"] == "Verbind eerst met de X32" && s["enabled"] == false;
  })) << state().dump();
}

TEST_F(DivodovoTest, PlaybackSwitchesFollowingOff) {
  start();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["usb"]["busy"] == false; }));
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  // Taken by the recorder first: a switch-on it applies after the playback's answer was built would show
  // there.
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["enabled"] == true; }));
  auto played = api("usb_last");
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ((*played)["enabled"], false);
}

// In USB-only mode the switch shows off once USB following is lost; a switch-on the recorder has not yet
// handed to the USB side is no loss, so the next answer must not show it off again.
TEST_F(DivodovoTest, ASwitchOnOnItsWayToTheUsbSideShowsOnInUsbOnlyMode) {
  ThreadHold hold;
  RecorderOptions options = link();
  // Points the mixer search at this machine, so the test sends no search packets to the network.
  options.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", 9);
  // Holds the recorder thread in its first command, so that the switch-on waits in its queue.
  options.before_command_save = hold.hook();
  hold.arm();
  start(options);
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["connected"] == true && s["usb"]["busy"] == false;
  })) << state().dump();
  ASSERT_TRUE(api("prepare_night"));
  ASSERT_TRUE(hold.reached());
  // The mode change is carried out while the recorder thread is held, so it must not depend on
  // that thread.
  ASSERT_TRUE(api("usb_mode", {{"mode", "usb"}}));
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["usb"]["mode"] == "usb" && s["usb"]["busy"] == false;
  })) << state().dump();

  auto switched = api("enable", {{"enabled", true}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ((*switched)["enabled"], true);
  // The second request matters: the first answer could simply repeat what was asked, while this
  // one is built afresh with the switch-on still waiting.
  EXPECT_EQ(state()["enabled"], true) << "the switch-on is still on its way";
  hold.release();
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["busy"] == false; })) << state().dump();
  // After the release the queued switch-on is handed over, and following must stay on through that
  // step too.
  EXPECT_EQ(state()["enabled"], true);
}

TEST(DivodovoStart, RefusesWhatItCannotUse) {
  TempDir dir;
  const std::string damaged = "{\"host\":";
  vostel::testing::write_file(dir / "settings.json", damaged);
  auto started = Divodovo::start(dir / "settings.json", free_udp_port(), quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Divodovo-instellingen beschadigd; bewaar ze voor herstel");
  // A damaged file is left exactly as it was, so that it can still be recovered by hand.
  EXPECT_EQ(vostel::testing::read_file(dir / "settings.json"), damaged);

  vostel::testing::write_file(dir / "settings.json", R"({"host":"mac..local","client":"c","next_seq":3})");
  started = Divodovo::start(dir / "settings.json", free_udp_port(), quiet_options());
  ASSERT_FALSE(started);
  // The first 42 characters are the opening sentence of the message, up to and including its full
  // stop; the advice after it is not compared here.
  EXPECT_EQ(started.error().substr(0, 42), "Vul alleen het adres van de opname-Mac in.");

  // A bare file name has no parent folder, so there is nowhere to keep the other data files.
  EXPECT_EQ(Divodovo::start("settings.json", free_udp_port(), quiet_options()).error(),
            "Instellingenmap ontbreekt");

  vostel::testing::write_file(dir / "settings.json", R"({"host":"127.0.0.1","client":"c","next_seq":3})");
  // The settings are valid this time, so the refusal can only come from usb.json, whose full path
  // is part of the message.
  vostel::testing::write_file(dir / "usb.json", "{");
  started = Divodovo::start(dir / "settings.json", free_udp_port(), quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "USB-bestand beschadigd: " + (dir / "usb.json").string() + ". Bewaar dit voor herstel");
}

TEST(DivodovoStart, CreatesTheDataFolderAndRestoresFromPrevious) {
  TempDir dir;
  const auto folder = dir / "deep" / "data";
  auto started = Divodovo::start(folder / "settings.json", free_udp_port(), quiet_options());
  ASSERT_TRUE(started) << started.error();
  // The first recorder has to be gone before its files are replaced and a second one starts in the
  // same folder.
  close_and_wait(*started);
  const std::string kept =
      R"({"host":"127.0.0.9","client":"5c1d9a3e-2f4b-4c8d-9e7a-0b1c2d3e4f50","next_seq":42})";
  std::filesystem::remove(folder / "settings.json");
  vostel::testing::write_file(folder / "settings.previous", kept);
  started = Divodovo::start(folder / "settings.json", free_udp_port(), quiet_options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started->api("state", Json::object()))["host"], "127.0.0.9");
  close_and_wait(*started);
  // The restored file must match the previous one byte for byte: client and next_seq survive, so
  // the numbering goes on from 42 instead of starting again.
  EXPECT_EQ(vostel::testing::read_file(folder / "settings.json"), kept);
}

// Without a random source there is no honest session (nor, at a first start, client) to name every command
// with: the start fails, says so in its own words and leaves the settings as they were.
TEST(DivodovoStart, ARefusedRandomSourceStopsTheStartAndSaysSo) {
  const std::string stored =
      R"({"host":"127.0.0.1","client":"5c1d9a3e-2f4b-4c8d-9e7a-0b1c2d3e4f50","next_seq":7})";
  // Two different error codes show that the message carries the actual system error and not a
  // fixed text.
  for (const int error : {EPERM, EIO}) {
    for (const bool first_start : {false, true}) {
      SCOPED_TRACE(std::to_string(error) + (first_start ? ", first start" : ", stored settings"));
      TempDir dir;
      if (!first_start) vostel::testing::write_file(dir / "settings.json", stored);
      const std::uint16_t port = free_udp_port();
      // The folder, the stored file and the port are prepared before the refusal begins, so it
      // covers only the start and its options. The lambda returns text, so a recorder that did
      // start would be destroyed before the random source comes back.
      const std::string outcome = vostel::testing::with_random_source_refused(error, [&] {
        auto started = Divodovo::start(dir / "settings.json", port, quiet_options());
        return started ? std::string("started") : started.error();
      });
      EXPECT_EQ(outcome,
                std::string(vostel::uuid::random_source_refused) + ": " + vostel::system_message(error));
      // A failed first start must not leave a settings file behind, while an existing one must
      // keep its client and its number 7.
      if (first_start) {
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
      } else {
        EXPECT_EQ(vostel::testing::read_file(dir / "settings.json"), stored);
      }
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core
