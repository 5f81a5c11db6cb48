/*
 * Drives the recorder's USB commands against an X32Peer mixer and judges the result from three
 * sides: the state the recorder reports, the files it leaves in `dir`, and the messages that
 * reached the mixer. A command goes in through `run`, which returns the error text, empty on
 * success. A session is journaled in usb-session.json before settings change, and that file
 * returns to `null` once they are put back. Work that outlasts a command or begins at the mixer is
 * awaited with `usb_becomes`, since an immediate look at the state could catch it half done.
 */
#include <gtest/gtest.h>

#include <array>

#include "usb_fixture.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;
using vostel::testing::read_file;
using vostel::testing::write_file;

using UsbRecordingTest = UsbRecorderTest;

// The recorder sends no file name; it learns `REC/R_002.wav` from the mixer. The history entry
// kept at the stop joins that name to the title given with the command.
TEST_F(UsbRecordingTest, ATakeIsJournaledRecordedStoppedAndKept) {
  start_in("usb");
  // Has to be armed before the command: the peer holds on to the journal as it is at the first
  // setting write, and arming later would miss that moment.
  mixer.capture_at_first_setting_write(dir / "usb-session.json");
  EXPECT_EQ(run("usb_record", {{"title", "Soundcheck"}}), "");
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["owned"], true);
  EXPECT_EQ(usb["state"], 4);
  EXPECT_EQ(usb["title"], "Soundcheck");
  EXPECT_EQ(usb["notice"], "USB neemt Main L/R op. Reaper-multitrack is een afzonderlijke opname.");
  auto captured = mixer.captured();
  ASSERT_TRUE(captured && captured->content);
  EXPECT_EQ(captured->write, (X32Peer::Message{"/outputs/rec/01/src", {std::int32_t{1}}}));
  EXPECT_EQ(Json::parse(*captured->content)["kind"], "record")
      << "the journal was on disk before the first change";
  // Read afresh after the command, because the name becomes known once recording runs. Until the
  // mixer confirms it, the journal holds an empty `file`.
  const std::string file = Json::parse(read_file(dir / "usb-session.json"))["file"];
  EXPECT_EQ(file, "REC/R_002.wav");

  EXPECT_EQ(run("usb_stop"), "");
  EXPECT_EQ(tape_state(), X32Peer::Value(std::int32_t{0}));
  EXPECT_EQ(mixer.value("/outputs/rec/01/src"), X32Peer::Value(std::int32_t{0})) << "settings put back";
  // A finished session leaves the text `null`, not a missing file. A missing main file would make
  // the next load fall back to the previous copy and find an old journal there.
  EXPECT_EQ(read_file(dir / "usb-session.json"), "null");
  const Json stored = Json::parse(read_file(dir / "usb.json"));
  EXPECT_EQ(stored["last"], Json({{"file", "REC/R_002.wav"}, {"title", "Soundcheck"}}));
  EXPECT_EQ(state()["usb"]["last"]["title"], "Soundcheck");
  EXPECT_EQ(state()["usb"]["notice"], "");
  EXPECT_EQ(state()["usb"]["owned"], false);
}

// Status reads may arrive while the command is refused, so the test cannot demand silence. It
// tells messages apart by their arguments: a read carries none, a write carries the new value.
TEST_F(UsbRecordingTest, ReaperOnlyModeRecordsNothingOnTheStick) {
  start_in("reaper");
  const auto datagrams = mixer.received().size();
  EXPECT_EQ(run("usb_record"), "Kies eerst USB-stereo of Reaper + USB");
  EXPECT_EQ(tape_state(), X32Peer::Value(std::int32_t{0}));
  const auto received = mixer.received();
  for (std::size_t i = datagrams; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].message && received[i].message->args.empty()) << "only status reads";
  }
}

TEST_F(UsbRecordingTest, AMixerThatKeepsTheOldFileNameLeavesTheTakeRunningUnconfirmed) {
  start_in("usb");
  // An hour outlasts the test, so the mixer never reports the new name.
  mixer.set_record_delay(std::chrono::hours(1));
  EXPECT_EQ(
      run("usb_record"),
      "USB neemt op, maar de nieuwe bestandsnaam is niet bevestigd. Stop zo nodig op de X32; niet opnieuw "
      "starten");
  // The command returns a message although the tape runs. The session therefore stays owned and
  // journaled, with an empty `file`, so that it can still be stopped and put back.
  EXPECT_EQ(state()["usb"]["owned"], true);
  EXPECT_EQ(Json::parse(read_file(dir / "usb-session.json"))["file"], "");
  EXPECT_EQ(state()["enabled"], false);
}

TEST_F(UsbRecordingTest, AStopAtTheMixerEndsAndKeepsTheTake) {
  start_in("usb");
  // No title is given, so the kept take gets the default `USB-opname` checked below.
  EXPECT_EQ(run("usb_record", Json::object()), "");
  mixer.stop_on_mixer();
  // The files are read right after this wait, so the history and the `null` journal must be on
  // disk before `owned` turns false.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["owned"] == false; })) << state()["usb"].dump();
  EXPECT_EQ(Json::parse(read_file(dir / "usb.json"))["last"]["title"], "USB-opname");
  EXPECT_EQ(read_file(dir / "usb-session.json"), "null");
}

// The first choice, `een`, leaves no kept take: after the third choice the history holds just
// `Zoutelande`. A later choice stops the running take, keeps it and starts the next one.
TEST_F(UsbRecordingTest, ANewSongChoiceStartsATakeNamedAfterTheSong) {
  start_in("usb");
  follow_in_usb_mode();
  SetlistSender setlist;
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "Zoutelande", title_port);
  // Waiting for `busy` to clear as well keeps the next choice from landing in the middle of this
  // start.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["owned"] == true && usb["busy"] == false; }))
      << state()["usb"].dump();
  EXPECT_EQ(state()["usb"]["title"], "Zoutelande");
  setlist.choose("S", 3, "Dromen zijn bedrog", title_port);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["title"] == "Dromen zijn bedrog"; }))
      << state()["usb"].dump();
  const Json takes = Json::parse(read_file(dir / "usb.json"))["takes"];
  ASSERT_EQ(takes.size(), 1u) << "the first take was stopped and kept before the second began";
  EXPECT_EQ(takes[0]["title"], "Zoutelande");
}

// The failure of one song's take is not left beside the next song's good take.
TEST_F(UsbRecordingTest, TheNextSongsTakeClearsTheFailureOfAnEarlierOne) {
  start_in("usb");
  mixer.set_value("/-stat/usbmounted", std::int32_t{0});
  // The recorder notices the missing stick through its own status reads. Following begins after
  // that, so the start fails on a known absence and does not race the reads.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["mounted"] == false; })) << state()["usb"].dump();
  follow_in_usb_mode();
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "twee", title_port);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["error"] != "" && usb["busy"] == false; }))
      << state()["usb"].dump();
  EXPECT_EQ(state()["usb"]["error"],
            "USB-opname niet gestart: Geen USB-stick in de X32. Zet Opnemen volgt dovedovo opnieuw aan "
            "wanneer Divodovo klaar is");

  mixer.set_value("/-stat/usbmounted", std::int32_t{1});
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["mounted"] == true; })) << state()["usb"].dump();
  // Following has to be switched on again after the failed start, as the error text tells the
  // user.
  follow_in_usb_mode();
  setlist.choose("S", 3, "drie", title_port);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["owned"] == true && usb["busy"] == false; }))
      << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["title"], "drie");
  EXPECT_EQ(usb["error"], "");
}

}  // namespace
}  // namespace vostel_recorder_core

namespace vostel_recorder_core {
namespace {

using PlaybackTest = UsbRecordingTest;

// Playback changes the routing of aux 7/8, and its session ends when the mixer's tape stops. The
// values found before it began must then return without a stop command from the recorder.
TEST_F(PlaybackTest, TheLastTakePlaysIntoTheInEarMixesAndIsPutBackWhenItEnds) {
  start_in("usb");
  EXPECT_EQ(run("usb_record", {{"title", "Soundcheck"}}), "");
  EXPECT_EQ(run("usb_stop"), "");
  const auto aux_before = mixer.value("/auxin/07/mix/fader");
  // Following is turned on first so that `usb_last` has something to switch off; its answer must
  // already show it off.
  ASSERT_TRUE(api("enable", {{"enabled", true}}));
  auto played = api("usb_last");
  ASSERT_TRUE(played);
  EXPECT_EQ((*played)["enabled"], false) << "playback never runs while following";
  // `usb_last` answers before the setup is finished, so its success says nothing yet about the
  // routing or the start.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["busy"] == false; }, 15s));
  Json usb = state()["usb"];
  EXPECT_EQ(usb["error"], "");
  EXPECT_EQ(usb["listening"], true);
  EXPECT_EQ(usb["notice"],
            "USB naar alle vijf IEM-mixen via Aux 7/8 · startniveau −20 dB. Jullie eigen mastervolumes "
            "blijven gelijk.");
  EXPECT_EQ(mixer.value("/auxin/07/mix/fader"), X32Peer::Value(0.37438905f));
  // The send to bus 1 opens while the assignment to the main stereo mix goes to 0, so the take is
  // heard in the in-ear mixes and not in the main mix.
  EXPECT_EQ(mixer.value("/auxin/07/mix/01/level"), X32Peer::Value(0.75f));
  EXPECT_EQ(mixer.value("/auxin/07/mix/st"), X32Peer::Value(std::int32_t{0}));

  const auto stops = mixer.received("/-stat/tape/state").size();
  mixer.stop_on_mixer();  // the file played to its end
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["listening"] == false && usb["owned"] == false; }))
      << state()["usb"].dump();
  EXPECT_EQ(mixer.value("/auxin/07/mix/fader"), aux_before) << "routing put back";
  EXPECT_EQ(state()["usb"]["notice"], "");
  // Sums arguments, not messages: a status read adds 0 and a command adds 1. Reads may keep
  // coming, so a message count would prove nothing.
  std::size_t commands = 0;
  const auto received = mixer.received("/-stat/tape/state");
  for (std::size_t i = stops; i < received.size(); ++i) commands += received[i].message->args.size();
  EXPECT_EQ(commands, 0u) << "no stop command for a playback the mixer ended";
}

TEST_F(PlaybackTest, AnInEarPairThatIsNotLinkedChangesNothing) {
  start_in("usb");
  mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav"}), "REC");
  mixer.set_value("/config/buslink/9-10", std::int32_t{0});
  // The folder lists "[..]" first, so the take is row 2.
  EXPECT_EQ(run("usb_play", {{"index", 2}, {"name", "R_001.wav"}}),
            "IEM-bus 9/10 is niet stereo gekoppeld; niets gewijzigd");
  // A missing file and the text `null` both mean that no session was left. The `&&` also keeps
  // `read_file` away from a file that does not exist.
  EXPECT_FALSE(std::filesystem::exists(dir / "usb-session.json") &&
               read_file(dir / "usb-session.json") != "null");
  EXPECT_EQ(run("usb_play", {{"index", 3.0}, {"name", "R_001.wav"}}), "Bestand ontbreekt");
  // Row 1 exists but holds `[..]`. Index and name have to agree, so a listing that changed after
  // the choice cannot start another file.
  EXPECT_EQ(run("usb_play", {{"index", 1}, {"name", "R_001.wav"}}),
            "USB-map is gewijzigd; kies het bestand opnieuw");
}

}  // namespace
}  // namespace vostel_recorder_core

namespace vostel_recorder_core {
namespace {

using ReferenceToneTest = UsbRecordingTest;

// The mixer the caller says it works with. Another name is refused, while `x32 rack` and `X32RACK`
// both pass in the tests below, so the model is not compared letter by letter.
Json expected_mixer(std::string name = "Podium", std::string model = "x32 rack") {
  return {
      {"host", "127.0.0.2"}, {"name", std::move(name)}, {"firmware", "4.06"}, {"model", std::move(model)}};
}

TEST_F(ReferenceToneTest, PlaysFromTheSamplesFolderWithoutTouchingASetting) {
  start_in("usb");
  // The stick starts in `REC`, which forces the command to change folder before it can select the
  // tone.
  mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav", "VOSTEL-Samples/BRQ_REFERENTIE_-20dBFS.wav"}), "REC");
  mixer.capture_at_first_setting_write(dir / "usb-session.json");
  // The text "true" does not count as confirmation; it has to be the JSON boolean.
  EXPECT_EQ(run("usb_reference", {{"confirm", "true"}, {"expected_mixer", expected_mixer()}}),
            "Bevestig de USB-referentietoon; je bestaande USB-luisterniveaus blijven staan");
  EXPECT_EQ(run("usb_reference", {{"confirm", true}, {"expected_mixer", expected_mixer("Zaal")}}),
            "Divodovo en Korvane gebruiken niet dezelfde bevestigde mixer");
  EXPECT_EQ(run("usb_reference", {{"confirm", true}, {"expected_mixer", expected_mixer()}}), "");
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["reference_playing"], true);
  EXPECT_EQ(usb["notice"], "USB-referentietoon speelt. Geen mixerinstellingen of IEM-niveaus aangepast.");
  EXPECT_EQ(mixer.usb_folder(), "VOSTEL-Samples");
  // The folder change did reach the mixer, but the peer does not count it as a setting write. The
  // journal therefore exists with no groups to put back.
  EXPECT_FALSE(mixer.captured()) << "no mixer setting written";
  EXPECT_EQ(Json::parse(read_file(dir / "usb-session.json"))["groups"], Json::array());

  EXPECT_EQ(run("usb_reference_stop"), "");
  EXPECT_EQ(state()["usb"]["reference_playing"], false);
  EXPECT_EQ(read_file(dir / "usb-session.json"), "null");
  EXPECT_EQ(state()["usb"]["notice"],
            "USB-referentietoon speelt. Geen mixerinstellingen of IEM-niveaus aangepast.");
}

// The same command arrives as JSON in a UDP datagram. The reply comes with `busy` true, meaning
// that the work was accepted; whether the tone plays shows later in the state.
TEST_F(ReferenceToneTest, ASiblingAsksThroughTheSamplePort) {
  start_in("usb");
  // The stick is already in the samples folder, so the tone itself is the one selection counted at
  // the end.
  mixer.set_usb(X32Peer::usb_tree({"VOSTEL-Samples/BRQ_REFERENTIE_-20dBFS.wav"}), "VOSTEL-Samples");
  const auto selections = mixer.received("/-action/recselect").size();
  // Port 0 lets the system pick a free port, and the receive timeout turns a lost answer into a
  // failure instead of a hang.
  auto korvane = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(korvane && korvane->set_receive_timeout(2s));
  const Json ask = {{"protocol", "vostel-usb-sample-1"},
                    {"id", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"},
                    {"action", "reference"},
                    {"confirm", true},
                    {"expected_mixer", expected_mixer("Podium", "X32RACK")}};
  ASSERT_TRUE(korvane->send_to(ask.dump(), *vostel::net::Endpoint::ipv4("127.0.0.1", sample_port)));
  std::array<char, 4096> buffer{};
  auto answer = korvane->receive(buffer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(std::string_view(buffer.data(), answer->size))["value"]["busy"], true);
  ASSERT_TRUE(usb_becomes([](const Json& usb) {
    return usb["reference_playing"] == true && usb["busy"] == false;
  })) << state()["usb"].dump();
  EXPECT_EQ(mixer.received("/-action/recselect").size(), selections + 1);
}

// With the name listed twice it is open which row would play, so the recorder refuses and starts
// no session.
TEST_F(ReferenceToneTest, TheToneMustBeThereOnce) {
  start_in("usb");
  auto stick = X32Peer::usb_tree({"VOSTEL-Samples/BRQ_REFERENTIE_-20dBFS.wav"});
  stick["VOSTEL-Samples"].push_back("BRQ_REFERENTIE_-20dBFS.wav");
  mixer.set_usb(stick, "VOSTEL-Samples");
  EXPECT_EQ(
      run("usb_reference", {{"confirm", true}, {"expected_mixer", expected_mixer()}}),
      "Zet BRQ_REFERENTIE_-20dBFS.wav in de map VOSTEL-Samples op de USB-stick; er is geen andere opname "
      "gekozen");
  EXPECT_EQ(state()["usb"]["owned"], false);
}

}  // namespace
}  // namespace vostel_recorder_core

namespace vostel_recorder_core {
namespace {

using TakeCommandsTest = UsbRecordingTest;

// The four output settings come before the tape command; the other way round, the take would begin
// with the old source.
TEST_F(TakeCommandsTest, OneRecordCommandAfterTheFourSettingsAndOneStop) {
  start_in("usb");
  EXPECT_EQ(run("usb_record"), "");
  std::vector<std::string> writes;
  for (const auto& datagram : mixer.received()) {
    // `/node` is a read that carries an argument, so the argument test alone would count it as a
    // write.
    if (datagram.message && !datagram.message->args.empty() && datagram.message->address != "/node") {
      writes.push_back(datagram.message->address);
    }
  }
  EXPECT_EQ(writes,
            (std::vector<std::string>{"/outputs/rec/01/src", "/outputs/rec/01/pos", "/outputs/rec/02/src",
                                      "/outputs/rec/02/pos", "/-stat/tape/state"}));
  EXPECT_EQ(transport_commands(mixer), std::vector<std::int32_t>{4});
  EXPECT_EQ(run("usb_stop"), "");
  EXPECT_EQ(transport_commands(mixer), (std::vector<std::int32_t>{4, 0}));
}

// Keeping the take must not depend on putting settings back. The network name is part of the
// mixer's identity, so a rename during the take blocks the restore but not the history.
TEST_F(TakeCommandsTest, TheKeptTakeShowsEvenWhenPuttingBackFails) {
  start_in("usb");
  EXPECT_EQ(run("usb_record", {{"title", "Zoutelande"}}), "");
  mixer.set_network_name("Zaal");  // renamed at the mixer during the take
  mixer.stop_on_mixer();
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["error"] != ""; })) << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["error"], "USB-herstel hoort bij een andere mixer; niets teruggezet");
  EXPECT_EQ(usb["last"]["title"], "Zoutelande");
  EXPECT_EQ(usb["notice"], "");
}

// The leftovers must be on disk before the recorder starts. It then reports `recovery`, and
// `usb_recover` does the putting back.
TEST_F(TakeCommandsTest, AnInterruptedSessionIsPutBackAfterARestart) {
  leave_an_interrupted_take();
  start_in("usb");
  EXPECT_EQ(state()["usb"]["recovery"], true);
  const auto writes_before = mixer.received("/outputs/rec/01/src").size();
  EXPECT_EQ(run("usb_recover"), "");
  EXPECT_EQ(mixer.value("/outputs/rec/01/src"), X32Peer::Value(std::int32_t{0}));
  std::size_t writes = 0;
  const auto received = mixer.received("/outputs/rec/01/src");
  for (std::size_t i = writes_before; i < received.size(); ++i) writes += received[i].message->args.size();
  // Reads add nothing to this sum, so 1 stands for a single write of the old value.
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(read_file(dir / "usb-session.json"), "null");
  EXPECT_EQ(state()["usb"]["recovery"], false);
  EXPECT_EQ(state()["usb"]["notice"], "");
}

// The identity joins address, name, model and firmware with `|`. The mixer holds the journal's
// `after` value 1, so a wrongful restore would show as 0.
TEST_F(TakeCommandsTest, AJournalOfAnotherMixerIsNotPutBack) {
  mixer.set_value("/outputs/rec/01/src", std::int32_t{1});
  write_file(
      dir / "usb-session.json",
      R"({"version":1,"identity":"127.0.0.9:10023|Zaal|X32|4.06","kind":"record","file":"","groups":)"
      R"([{"values":[{"path":"/outputs/rec/01/src","before":{"Int":0},"after":{"Int":1}}],"done":false}],)"
      R"("guards":[]})");
  const std::string journal = read_file(dir / "usb-session.json");
  start_in("usb");
  EXPECT_EQ(run("usb_recover"), "USB-herstel hoort bij een andere mixer; niets teruggezet");
  EXPECT_EQ(mixer.value("/outputs/rec/01/src"), X32Peer::Value(std::int32_t{1}));
  // The journal stays byte for byte, since the mixer it belongs to may still need it.
  EXPECT_EQ(read_file(dir / "usb-session.json"), journal);
}

TEST_F(TakeCommandsTest, APlaybackByIndexSendsOneSelectionAndJournalsItsGroups) {
  start_in("usb");
  const auto selections = mixer.received("/-action/recselect").size();
  mixer.capture_at_first_setting_write(dir / "usb-session.json");
  EXPECT_EQ(run("usb_play", {{"index", 2}, {"name", "R_001.wav"}}), "");
  EXPECT_EQ(mixer.received("/-action/recselect").size(), selections + 1);
  // Taken at the first setting write, this copy already lists the groups, so the plan for undoing
  // the playback is on disk before the first change.
  const Json journal = Json::parse(*mixer.captured()->content);
  EXPECT_EQ(journal["kind"], "play");
  EXPECT_EQ(journal["groups"].size(), 41u) << "aux 7/8 linked, bus pairs 7-8, 13-14 and 15-16 not";
  EXPECT_EQ(journal["guards"].size(), 9u);
  EXPECT_EQ(transport_commands(mixer), std::vector<std::int32_t>{}) << "the selection plays; no play command";
}

TEST_F(TakeCommandsTest, ASampleLeavesTheInEarSendsAlone) {
  start_in("usb");
  mixer.set_usb(X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav"}), "VOSTEL-Samples");
  const auto levels = mixer.received("/auxin/07/mix/01/level").size();
  mixer.capture_at_first_setting_write(dir / "usb-session.json");
  EXPECT_EQ(run("usb_sample", {{"name", "BRQ_ABC123.wav"}}), "");
  // Ten groups fewer than the 41 of a normal playback, because a sample uses the in-ear levels as
  // they stand.
  EXPECT_EQ(Json::parse(*mixer.captured()->content)["groups"].size(), 31u);
  const auto received = mixer.received("/auxin/07/mix/01/level");
  for (std::size_t i = levels; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].message->args.empty()) << "read, never written";
  }
}

}  // namespace
}  // namespace vostel_recorder_core
