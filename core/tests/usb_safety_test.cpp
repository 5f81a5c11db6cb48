/*
 * Runs USB requests of the recorder against a simulated X32 and lets that peer change a value, a
 * file or a folder row at a chosen moment. A test starts the recorder, marks how many datagrams
 * the peer has had, arms or makes the change, sends a request and compares the Dutch error text it
 * returns. What the request did is then read from the datagrams after the mark, the usb part of
 * the state, and the journal usb-session.json. The mark has to come after the start, or the
 * traffic of connecting would be counted as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "usb_fixture.hpp"

// The refusals that keep a USB session from acting on a mixer somebody else works meanwhile: each is met
// through the mixer peer at the moment it guards, and none writes what it refused.
namespace vostel_recorder_core {
namespace {

using namespace testing;
using vostel::testing::read_file;
using vostel::testing::write_file;

using Addresses = std::vector<std::string>;

// The addresses written since the `from`th datagram: settings, transport commands and selections.
Addresses writes_since(const X32Peer& mixer, std::size_t from) {
  Addresses writes;
  const auto received = mixer.received();
  for (std::size_t i = from; i < received.size(); ++i) {
    const auto& message = received[i].message;
    // On the X32 an address sent without arguments is a read, so a message with arguments counts
    // as a write. `/node` is the exception, a read that carries the wanted path as its argument.
    // Datagrams without a decoded message are skipped.
    if (message && !message->args.empty() && message->address != "/node") writes.push_back(message->address);
  }
  return writes;
}

// The identity that usb_reference gets as `expected_mixer`. It has to agree with what the peer
// reports, so that the refusal under test comes from the changed file and not from a different
// mixer.
Json expected_mixer() {
  return {{"host", "127.0.0.2"}, {"name", "Podium"}, {"firmware", "4.06"}, {"model", "X32RACK"}};
}

class UsbSafety : public UsbRecorderTest {
 protected:
  bool journal_closed() {
    // Two forms count as closed: no file at all, or exactly the four characters `null`. Existence
    // is tested first, so a missing file is not read. Other content, even `null` with a newline
    // after it, counts as an open session.
    return !std::filesystem::exists(dir / "usb-session.json") ||
           read_file(dir / "usb-session.json") == "null";
  }
};

// The request sees the switch at 1 on its first look and at 0 when it compares again. The refusal
// must fall before the session owns anything, hence no written address, `owned` false and no open
// journal.
TEST_F(UsbSafety, ARoutingSwitchMovedDuringTheStageCheckBlocksTheWrite) {
  mixer.set_value("/config/routing/routswitch", std::int32_t{1});  // the local PLAY routing is in use
  start_in("usb");
  const auto from = mixer.received().size();
  // Right after the PLAY routing was read, before the switch is read again.
  mixer.change_on_mixer_after("/node", 2, "/config/routing/routswitch", std::int32_t{0});
  EXPECT_EQ(run("usb_record"), "Ingangsroute veranderde tijdens USB-controle");
  EXPECT_EQ(writes_since(mixer, from), Addresses{});
  EXPECT_EQ(state()["usb"]["owned"], false);
  EXPECT_TRUE(journal_closed());
}

// A take compares a setting with the value it read before it writes. Here the read is followed by
// a change to 3, so the comparison fails and 3 has to survive both the abort and the restore that
// follows it.
TEST_F(UsbSafety, ASettingChangedBetweenItsReadAndItsWriteIsLeftAndNamed) {
  start_in("usb");
  const auto from = mixer.received().size();
  // Somebody picks another recorder source after the take read it, before the take changes it.
  mixer.change_on_mixer_after("/outputs/rec/01/src", 1, "/outputs/rec/01/src", std::int32_t{3});
  EXPECT_EQ(run("usb_record"), "/outputs/rec/01/src is extern gewijzigd; USB-start afgebroken");
  EXPECT_EQ(mixer.value("/outputs/rec/01/src"), X32Peer::Value(std::int32_t{3}));
  EXPECT_EQ(writes_since(mixer, from), Addresses{});
  // The restore lists the address as kept instead of putting the earlier value back, since that
  // value is no longer the one the session knew.
  EXPECT_EQ(state()["usb"]["notice"],
            "USB hersteld. Extern gewijzigde instellingen behouden: /outputs/rec/01/src");
  EXPECT_TRUE(journal_closed());
}

// The faders of aux 7 and 8 are linked, so writing aux 7 should move aux 8 too. With the links
// ignored the confirmation for aux 8 fails after aux 7 was already written, and that one write has
// to be undone.
TEST_F(UsbSafety, AHalfWrittenLinkedSettingOfAPlaybackIsPutBack) {
  // Aux 7/8 already off the main and mono buses: the first write is aux 7's fader.
  for (const char* setting : {"/auxin/07/mix/st", "/auxin/08/mix/st"})
    mixer.set_value(setting, std::int32_t{0});
  start_in("usb");
  mixer.ignore_links(true);  // aux 8 does not follow aux 7
  EXPECT_EQ(run("usb_play", {{"index", 2}, {"name", "R_001.wav"}}),
            "USB-instelling /auxin/08/mix/fader niet bevestigd");
  EXPECT_EQ(mixer.value("/auxin/07/mix/fader"), X32Peer::Value(0.0f)) << "not left at the start level";
  // An empty notice means that the restore found no setting changed by somebody else, so nothing
  // had to be kept.
  EXPECT_EQ(state()["usb"]["notice"], "");
  EXPECT_TRUE(journal_closed());
}

// A stop is sent if the transport still does what the session started. The take runs in state 4,
// the mixer now reports 5, so no command goes out and the session stays owned.
TEST_F(UsbSafety, ATransportChangedAtTheMixerIsNotStopped) {
  start_in("usb");
  ASSERT_EQ(run("usb_record"), "");
  mixer.change_on_mixer("/-stat/tape/state", std::int32_t{5});  // fast forward, pressed at the mixer
  // Marked after the take has started, so that the take's own transport command is not counted
  // against the stop.
  const auto from = mixer.received("/-stat/tape/state").size();
  EXPECT_EQ(run("usb_stop"), "USB-transport is extern gewijzigd; niet gestopt");
  EXPECT_EQ(transport_commands(mixer, from), std::vector<std::int32_t>{});
  EXPECT_EQ(tape_state(), X32Peer::Value(std::int32_t{5}));
  EXPECT_EQ(state()["usb"]["owned"], true);
}

// Both the selected file and the transport state differ from the take here, and the refusal names
// the file. Stopping now would end the playback of R_001.wav that somebody started at the mixer.
TEST_F(UsbSafety, AFileSelectedAtTheMixerDuringATakeIsNotStopped) {
  start_in("usb");
  ASSERT_EQ(run("usb_record"), "");
  // Somebody plays the older take at the mixer.
  mixer.change_on_mixer("/-stat/tape/file", std::string("REC/R_001.wav"));
  mixer.change_on_mixer("/-stat/tape/state", std::int32_t{2});
  const auto from = mixer.received("/-stat/tape/state").size();
  EXPECT_EQ(
      run("usb_stop"),
      "USB-bestand is extern gewisseld of niet bevestigd; niet gestopt. Stop zo nodig op de X32 en kies "
      "Herstel USB-instellingen");
  EXPECT_EQ(transport_commands(mixer, from), std::vector<std::int32_t>{});
  EXPECT_EQ(tape_state(), X32Peer::Value(std::int32_t{2}));
  EXPECT_EQ(state()["usb"]["owned"], true);
  // The journal stays open because the settings changed for the take have not been put back; the
  // refusal text points to that recovery.
  EXPECT_FALSE(journal_closed());
}

TEST_F(UsbSafety, AnotherMixerIsNotTakenOnWhileASessionRuns) {
  // The second peer shares the port and differs in address, so a datagram sent to it by mistake
  // would arrive and be seen in `received()`.
  X32Peer other("127.0.0.3", mixer.port());
  start_in("usb");
  ASSERT_EQ(run("usb_record"), "");
  EXPECT_EQ(run("usb_connect", {{"host", "127.0.0.3"}}),
            "Stop eerst de USB-sessie voordat je een andere mixer kiest");
  EXPECT_TRUE(other.received().empty()) << "the other mixer is not even asked";

  // A comparison of addresses alone would let this request through. The mixer has to be asked and
  // its name, Zaal, compared with Podium, the name the session began with.
  mixer.set_network_name("Zaal");  // the same address now answers as another mixer
  EXPECT_EQ(run("usb_connect", {{"host", "127.0.0.2"}}),
            "Andere mixer gevonden; de lopende USB-sessie niet overgenomen");
  // The stored file and the shown label are both checked, so that the refused mixer's name has not
  // slipped into either of them.
  EXPECT_EQ(Json::parse(read_file(dir / "usb.json"))["observed_mixer"]["name"], "Podium");
  EXPECT_EQ(state()["usb"]["mixer"]["label"], "X32 Rack · Podium · 127.0.0.2 · firmware 4.06");
  EXPECT_EQ(state()["usb"]["owned"], true);
  mixer.set_network_name("Podium");
}

// The failed start must leave the playback as it was: state 2, `listening` still true and no
// transport command. The refusal also switches following off, which is why `enabled` ends false
// and the text asks to switch it on again.
TEST_F(UsbSafety, ASongChoiceNeverInterruptsAPlayback) {
  start_in("usb");
  ASSERT_EQ(run("usb_play", {{"index", 2}, {"name", "R_001.wav"}}), "");
  ASSERT_EQ(state()["usb"]["listening"], true);
  const auto from = mixer.received("/-stat/tape/state").size();
  follow_in_usb_mode();
  SetlistSender setlist;
  // The first choice heard serves as the reference. The second one differs from it and is the one
  // that asks for a take.
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "Zoutelande", title_port);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["error"] != ""; })) << state()["usb"].dump();
  const Json now = state();
  EXPECT_EQ(now["usb"]["error"],
            "USB-opname niet gestart: Stop eerst het terugluisteren. Zet Opnemen volgt dovedovo opnieuw aan "
            "wanneer Divodovo klaar is");
  EXPECT_EQ(now["usb"]["listening"], true);
  EXPECT_EQ(now["enabled"], false);
  EXPECT_EQ(tape_state(), X32Peer::Value(std::int32_t{2}));
  EXPECT_EQ(transport_commands(mixer, from), std::vector<std::int32_t>{});
}

// With the stick gone, the session is handed from `owned` to `recovery`: the journal keeps its
// kind, record, and no stop is sent to the transport. The test waits for the status text first,
// because the change is noticed by the worker in the background.
TEST_F(UsbSafety, APulledStickKeepsTheSessionForRecovery) {
  start_in("usb");
  ASSERT_EQ(run("usb_record"), "");
  const auto from = mixer.received("/-stat/tape/state").size();
  mixer.change_on_mixer("/-stat/usbmounted", std::int32_t{0});
  ASSERT_TRUE(usb_becomes([](const Json& usb) {
    return usb["status_error"] ==
           "USB-stick verwijderd tijdens de sessie. Instellingen blijven bewaard voor herstel";
  })) << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["connected"], false);
  EXPECT_EQ(usb["owned"], false);
  EXPECT_EQ(usb["recovery"], true);
  EXPECT_EQ(Json::parse(read_file(dir / "usb-session.json"))["kind"], "record");
  EXPECT_EQ(transport_commands(mixer, from), std::vector<std::int32_t>{});
}

// Two reads of the link return the old value and the third returns 1. Linking buses 15 and 16
// changes what a write to one of them does, so a preparation based on the old value is dropped
// before its first write, and nothing is left to recover.
TEST_F(UsbSafety, LinksChangedWhileAPlaybackIsPreparedChangeNothing) {
  start_in("usb");
  const auto from = mixer.received().size();
  // After the link was read as a guard and for the groups, before the guards are read again.
  mixer.change_on_mixer_after("/config/buslink/15-16", 2, "/config/buslink/15-16", std::int32_t{1});
  EXPECT_EQ(run("usb_play", {{"index", 2}, {"name", "R_001.wav"}}),
            "Stereo-koppeling gewijzigd tijdens voorbereiden; niets gewijzigd");
  EXPECT_EQ(writes_since(mixer, from), Addresses{});
  EXPECT_TRUE(journal_closed());
  EXPECT_EQ(state()["usb"]["recovery"], false);
}

// Follows one session through its stages: a journal left from before the start, its recovery, an
// own take, and the stop. The mode is refused in the first and third stage and accepted after the
// stop. The interrupted take has to be laid down before the start, so that the recorder finds it
// when it comes up.
TEST_F(UsbSafety, TheRecordModeWaitsUntilTheSessionIsStoppedAndRestored) {
  leave_an_interrupted_take();
  start_in("usb");
  const std::string refused = "Stop en herstel USB voordat je de opnamekeuze wijzigt";
  EXPECT_EQ(run("usb_mode", {{"mode", "both"}}), refused) << "an interrupted session";
  EXPECT_EQ(run("usb_recover"), "");
  ASSERT_EQ(run("usb_record"), "");
  EXPECT_EQ(run("usb_mode", {{"mode", "both"}}), refused) << "an own take";
  EXPECT_EQ(state()["usb"]["mode"], "usb");
  // The stored mode is checked beside the shown one, since a refusal that came after saving would
  // still take effect at the next start.
  EXPECT_EQ(Json::parse(read_file(dir / "usb.json"))["mode"], "usb");
  ASSERT_EQ(run("usb_stop"), "");
  EXPECT_EQ(run("usb_mode", {{"mode", "both"}}), "");
}

TEST_F(UsbSafety, AFolderChangedAtTheMixerIsNotSelected) {
  start_in("usb");
  const auto stick = X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav", "REC/R_001.wav"});
  struct Case {
    std::string name;
    std::size_t after;                 // reads of the folder's last row, "/-usb/dir/002/name"
    std::vector<std::string> listing;  // of REC from then on
  };
  // REC starts as row 1 `[..]` and row 2 `R_001.wav`. The first case makes the list longer. The
  // second keeps its length and its names, so only a comparison row by row finds it; selecting row
  // 1 to go up would then pick R_001.wav.
  const std::vector<Case> cases = {
      {"a file added after the walk read the folder", 1, {"[..]", "R_001.wav", "R_002.wav"}},
      {"the rows swapped after the folder was read again", 2, {"R_001.wav", "[..]"}},
  };
  for (const auto& c : cases) {
    // Each case gets the stick and the folder afresh, as the case before it replaced the listing
    // of REC.
    mixer.set_usb(stick, "REC");
    mixer.change_usb_listing_after(c.after, c.listing, "/-usb/dir/002/name");
    const auto from = mixer.received().size();
    EXPECT_EQ(run("usb_sample", {{"name", "BRQ_ABC123.wav"}, {"folder", "VOSTEL-Samples"}}),
              "USB-map is extern gewijzigd; sample niet gestart")
        << c.name;
    EXPECT_EQ(writes_since(mixer, from), Addresses{}) << c.name;
    EXPECT_EQ(mixer.usb_folder(), "REC") << c.name;
  }
}

// Files are selected by row number. Without a second look at the name, selecting row 2 would play
// BRQ_ABC123.wav in place of the tone.
TEST_F(UsbSafety, AToneFileChangedBeforeItsSelectionIsNotPlayed) {
  start_in("usb");
  mixer.set_usb(X32Peer::usb_tree({"VOSTEL-Samples/BRQ_REFERENTIE_-20dBFS.wav"}), "VOSTEL-Samples");
  // The tone is row 2; after the file list read it, another file takes its place.
  mixer.change_usb_listing_after(1, {"[..]", "BRQ_ABC123.wav"}, "/-usb/dir/002/name");
  const auto from = mixer.received().size();
  EXPECT_EQ(run("usb_reference", {{"confirm", true}, {"expected_mixer", expected_mixer()}}),
            "Referentiebestand veranderde; niet gestart");
  EXPECT_EQ(writes_since(mixer, from), Addresses{});
  EXPECT_EQ(state()["usb"]["owned"], false);
  EXPECT_TRUE(journal_closed());
}

// Unlike the refusals above, this one comes after settings have been written, so the journal must
// stay open and a recovery must be able to put them back. Neither a selection nor a transport
// command may go out.
TEST_F(UsbSafety, APlaybackWhoseFileChangedWhileItWasPreparedIsNotStarted) {
  start_in("usb");
  ASSERT_EQ(run("usb_record"), "");
  ASSERT_EQ(run("usb_stop"), "");  // the last take, REC/R_002.wav, stays selected
  struct Case {
    std::string name;
    std::string request;
    Json body;
    std::function<void()> change;  // while the routing is prepared
    std::string error;
  };
  // The first case asks for row 2 as R_001.wav and finds R_009.wav there on the next read. The
  // second uses the read of the autoplay setting as its signal that the preparation has begun,
  // then selects another file than the last take.
  const std::vector<Case> cases = {
      {"a row of the list",
       "usb_play",
       {{"index", 2}, {"name", "R_001.wav"}},
       [&] {
         mixer.change_usb_listing_after(1, {"[..]", "R_009.wav", "R_002.wav"}, "/-usb/dir/002/name");
       },
       "USB-map is gewijzigd; niet afgespeeld"},
      {"the last take", "usb_last", Json::object(),
       [&] {
         mixer.change_on_mixer_after("/config/tape/autoplay", 1, "/-stat/tape/file",
                                     std::string("REC/R_001.wav"));
       },
       "Laatste USB-opname is extern gewisseld; niet afgespeeld"},
  };
  for (const auto& c : cases) {
    mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav", "REC/R_002.wav"}), "REC");
    mixer.set_value("/-stat/tape/file", std::string("REC/R_002.wav"));
    c.change();
    const auto selections = mixer.received("/-action/recselect").size();
    const auto commands = mixer.received("/-stat/tape/state").size();
    EXPECT_EQ(run(c.request, c.body), c.error) << c.name;
    EXPECT_EQ(mixer.received("/-action/recselect").size(), selections) << c.name;
    EXPECT_EQ(transport_commands(mixer, commands), std::vector<std::int32_t>{}) << c.name;
    // The routing was changed and stays journaled until it is put back.
    EXPECT_EQ(state()["usb"]["recovery"], true) << c.name;
    // The recovery returns aux 7 to the main bus, value 1, and also ends the session that the next
    // case would otherwise meet.
    EXPECT_EQ(run("usb_recover"), "") << c.name;
    EXPECT_EQ(mixer.value("/auxin/07/mix/st"), X32Peer::Value(std::int32_t{1})) << c.name;
  }
}

}  // namespace
}  // namespace vostel_recorder_core
