/*
 * Exercises the background worker that finds the mixer, keeps the connection, serves requests and
 * follows song choices, with a simulated X32 as the other side. A request sent with `run` returns
 * its error text, empty on success, while changes at the mixer are picked up by polling and so
 * have to be waited for with `usb_becomes`. In the tests on following, the first song choice heard
 * is the reference and a later one starts a take; when following ends unasked, `follow_ended`
 * holds the reason. The last test checks the rules for WAV names without a mixer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "usb_fixture.hpp"
#include "vostel_recorder_core/usb/controller.hpp"
#include "vostel_recorder_core/usb/worker.hpp"
#include "vostel_testing/wait.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel_recorder_core {
namespace {

using namespace testing;
using vostel::testing::read_file;
using vostel::testing::write_file;

using UsbWorkerTest = UsbRecorderTest;

// Why following ended, as the state says it when the mixer or the stick was lost.
const std::string lost = "de verbinding met de X32 of de USB-stick viel weg";

// The test sends no usb_connect itself. The address and identity found must appear in the state
// and also in usb.json, where the next start reads them.
TEST_F(UsbWorkerTest, TheOnlyMixerOnTheNetworkIsConnectedWithoutBeingAsked) {
  start_connected();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["mixer"]["label"], "X32 Rack · Podium · 127.0.0.2 · firmware 4.06");
  EXPECT_EQ(usb["host"], "127.0.0.2");
  EXPECT_EQ(usb["devices"], Json::array({"127.0.0.2"}));
  EXPECT_EQ(usb["write_allowed"], true);
  EXPECT_EQ(usb["status_error"], "");
  const Json stored = Json::parse(read_file(dir / "usb.json"));
  EXPECT_EQ(stored["host"], "127.0.0.2");
  EXPECT_EQ(stored["observed_mixer"]["name"], "Podium");
  EXPECT_EQ(stored["observed_mixer"]["model"], "X32RACK");
}

// The second peer exists before the recorder starts and also hears broadcasts, so the search gets
// two answers. The worker then connects to neither and lists both.
TEST_F(UsbWorkerTest, TwoMixersLeaveTheChoiceToTheUser) {
  X32Peer second("127.0.0.3", mixer.port(), X32Peer::Broadcasts::heard);
  start(options());
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["choice_required"] == true; }))
      << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["status_error"], "Meerdere mixers gevonden. Kies je X32 onder Instellingen → X32 en USB");
  EXPECT_EQ(usb["connected"], false);
  EXPECT_EQ(usb["devices"].size(), 2u);
}

// Silence makes the reads of the poll fail, and the worker goes on trying to reconnect by itself.
// No request is sent here, neither to notice the loss nor to come back.
TEST_F(UsbWorkerTest, ASilentMixerIsReconnectedOnceItAnswersAgain) {
  start_connected();
  mixer.set_silent(true);
  // The lost-mixer text stands until the first reconnect's search ends; a test thread that a loaded machine
  // holds back may first look after that, when the search's own text has taken its place.
  ASSERT_TRUE(usb_becomes([](const Json& usb) {
    return usb["reconnecting"] == true &&
           (usb["status_error"] ==
                "Geen antwoord van de X32 op /-stat/usbmounted na 3 leespogingen. "
                "Controleer de verbinding met de mixer" ||
            usb["status_error"] == "Geen X32 gevonden op wifi. Kies Zoek X32 op wifi om opnieuw te zoeken");
  })) << state()["usb"].dump();
  EXPECT_EQ(state()["usb"]["connected"], false);
  mixer.set_silent(false);
  // Reconnecting takes repeated searches, hence the longer limit of 15 seconds.
  ASSERT_TRUE(usb_becomes(
      [](const Json& usb) { return usb["connected"] == true && usb["reconnecting"] == false; }, 15s))
      << state()["usb"].dump();
}

// The mixer's time value doubles as a drop-out report when it is negative: -3 has to appear as 2
// drop-outs and as 0 remaining, not as a negative time.
TEST_F(UsbWorkerTest, DropoutsOfARecordingAreNoticed) {
  start_connected();
  mixer.set_value("/-stat/tape/state", std::int32_t{4});
  mixer.set_value("/-stat/tape/rtime", std::int32_t{-3});
  // The two values change one after the other, so a poll between them sees the drop-outs without the
  // recording.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["dropouts"] == 2 && usb["state"] == 4; }))
      << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["remaining"], 0);
  EXPECT_EQ(usb["state"], 4);
  EXPECT_EQ(usb["notice"], "USB meldt 2 audio-uitval(len); controleer de opname");
}

// Input is checked strictly but not everything is refused: the mode is case-sensitive, the host
// must be a numeric IPv4 address, and a role loses its outer spaces while a tab inside it is an
// error.
TEST_F(UsbWorkerTest, ModeAndConnectRequests) {
  start_connected();
  EXPECT_EQ(run("usb_mode", {{"mode", "USB"}}), "Ongeldige opnamekeuze");
  EXPECT_EQ(run("usb_mode", {{"mode", "both"}}), "");
  EXPECT_EQ(state()["usb"]["mode"], "both");
  EXPECT_EQ(Json::parse(read_file(dir / "usb.json"))["mode"], "both");

  EXPECT_EQ(run("usb_connect", Json::object()), "Mixeradres ontbreekt");
  EXPECT_EQ(run("usb_connect", {{"host", "mixer.local"}}), "Gebruik het IPv4-adres van de X32");
  EXPECT_EQ(run("usb_connect", {{"host", "127.0.0.2"}, {"mixer_role", "FOH\tzaal"}}), "Ongeldige mixerrol");
  EXPECT_EQ(run("usb_connect", {{"host", "127.0.0.2"}, {"mixer_role", "  Podium  "}}), "");
  EXPECT_EQ(state()["usb"]["mixer_role"], "Podium");
  // Choosing a mode or a mixer must not switch following on as a side effect.
  EXPECT_EQ(state()["enabled"], false);
}

// An empty result also clears the device list, so a mixer that no longer answers is not offered as
// a choice.
TEST_F(UsbWorkerTest, FindConnectsToTheOneMixerAndSaysWhenThereIsNone) {
  start_connected();
  EXPECT_EQ(run("usb_find"), "");
  EXPECT_EQ(state()["usb"]["connected"], true);
  mixer.set_silent(true);
  EXPECT_EQ(run("usb_find"), "Geen X32 gevonden op wifi. Probeer opnieuw of vul het mixeradres in");
  EXPECT_EQ(state()["usb"]["devices"], Json::array());
}

// A Producer is connected but stays closed for writing until it is confirmed. The token ties the
// confirmation to this one connection. The two refused attempts do not use the token up, as the
// third still succeeds with it.
TEST_F(UsbWorkerTest, AProducerIsConfirmedWithItsConnectionToken) {
  mixer.set_model("X32P");
  start_connected();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["producer_confirmation_required"], true);
  EXPECT_EQ(usb["write_allowed"], false);
  const std::string token = usb["producer_context"];
  // `confirm` must be the JSON boolean; the string "true" is refused even with the right token.
  EXPECT_EQ(run("usb_confirm_producer", {{"confirm", "true"}, {"context", token}}),
            "Bevestig dat dit de testmixer thuis is");
  EXPECT_EQ(run("usb_confirm_producer", {{"confirm", true}, {"context", "other"}}),
            "Mixerbevestiging vervallen; lees de actuele USB-status");
  EXPECT_EQ(run("usb_confirm_producer", {{"confirm", true}, {"context", token}}), "");
  EXPECT_EQ(state()["usb"]["notice"],
            "Testmixer X32 Producer bevestigd voor deze verbinding. FOH-/AES50-ingangen blijven altijd "
            "geblokkeerd.");
  EXPECT_EQ(state()["usb"]["write_allowed"], true);
}

// The list is filtered by extension, in either case, and folders are left out. A title is looked
// up by file name, so the stored take OLD/a.WAV names the file REC/a.WAV.
TEST_F(UsbWorkerTest, TheFileListShowsOnlyRecordings) {
  auto stick = X32Peer::usb_tree({"REC/a.WAV", "REC/notes.txt", "REC/SUB/x.wav"});
  mixer.set_usb(stick, "REC");
  // Written before the start, because the recorder loads its stored takes when it comes up.
  write_file(dir / "usb.json",
             R"({"mode":"reaper","host":"","last":null,"takes":[{"file":"OLD/a.WAV","title":"Zoutelande"}],)"
             R"("observed_mixer":null,"mixer_role":""})");
  start_connected();
  EXPECT_EQ(run("usb_files"), "");
  // The index is the row on the mixer and not the place in the filtered list: `[..]` is row 1, so
  // the only entry shown has index 2. Playback requests send that number back.
  EXPECT_EQ(state()["usb"]["files"].dump(), R"([{"index":2,"name":"a.WAV","title":"Zoutelande"}])");

  // The 513 added files alone exceed the limit of 512, whatever else is in the folder.
  for (int i = 0; i < 513; ++i) stick["REC"].push_back("t" + std::to_string(i) + ".wav");
  mixer.set_usb(stick, "REC");
  EXPECT_EQ(run("usb_files"), "USB-map te groot; kies op de X32 een map met maximaal 512 bestanden");

  mixer.set_value("/-stat/tape/state", std::int32_t{2});
  // A read of `maxpos` begins a folder listing, so an unchanged count shows that the refusal came
  // first.
  const auto reads = mixer.received("/-usb/dir/maxpos").size();
  EXPECT_EQ(run("usb_files"),
            "USB is al bezig. Stop eerst op de mixer of in de app die deze opname/weergave heeft gestart");
  EXPECT_EQ(mixer.received("/-usb/dir/maxpos").size(), reads) << "no folder read while the transport runs";
}

// The walk goes up from the current folder to the root, then down into the sample folder, choosing
// rows on the mixer itself. A failed walk is not undone, so `folder_after` tells how far it came.
TEST_F(UsbWorkerTest, TheWalkToTheSampleFolder) {
  start_connected();
  const Json sample = {{"name", "BRQ_ABC123.wav"}, {"folder", "VOSTEL-Samples"}};
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string from;
    std::function<void(X32Peer::Folders&)> edit;
    std::string error;
    std::string folder_after;
  };
  // In the first case the walk starts nine levels down: eight steps up lead from i to a, and the
  // ninth, which would reach the root, is not taken. A doubled `[..]` or sample folder leaves the
  // walk where it is, as two equal rows give no way to tell which one to take. A missing sample is
  // noticed only after its folder has been entered.
  const std::vector<Case> cases = {
      {"nine levels deep",
       {"VOSTEL-Samples/BRQ_ABC123.wav", "a/b/c/d/e/f/g/h/i/"},
       "a/b/c/d/e/f/g/h/i",
       nullptr,
       "USB-map is te diep; sample niet gestart",
       "a"},
      {"two ways up",
       {"VOSTEL-Samples/BRQ_ABC123.wav", "a/"},
       "a",
       [](X32Peer::Folders& f) { f["a"].push_back("[..]"); },
       "USB-mappenlijst is onduidelijk; niets gekozen",
       "a"},
      {"no sample folder",
       {"a/"},
       "",
       nullptr,
       "Map VOSTEL-Samples ontbreekt of is dubbel op de USB-stick; sample niet gestart",
       ""},
      {"two sample folders",
       {"VOSTEL-Samples/BRQ_ABC123.wav"},
       "",
       [](X32Peer::Folders& f) { f[""].push_back("[VOSTEL-Samples]"); },
       "Map VOSTEL-Samples ontbreekt of is dubbel op de USB-stick; sample niet gestart",
       ""},
      {"sample missing",
       {"VOSTEL-Samples/BRQ_ZZZ999.wav"},
       "",
       nullptr,
       "Gekoppeld sample ontbreekt in de USB-samplemap; geen ander bestand gekozen",
       "VOSTEL-Samples"},
      // Last: found, it plays.
      {"four levels deep",
       {"VOSTEL-Samples/BRQ_ABC123.wav", "a/b/c/d/"},
       "a/b/c/d",
       nullptr,
       "",
       "VOSTEL-Samples"},
  };
  for (const auto& c : cases) {
    auto stick = X32Peer::usb_tree(c.paths);
    // Cases built with nullptr hold an empty function, and calling that would throw.
    if (c.edit) c.edit(stick);
    mixer.set_usb(stick, c.from);
    EXPECT_EQ(run("usb_sample", sample), c.error) << c.name;
    EXPECT_EQ(mixer.usb_folder(), c.folder_after) << c.name;
  }
  // The checks from here on read the playback that the last case left running, so that case cannot
  // move up in the list.
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["sample_playing"], true);
  EXPECT_EQ(usb["notice"],
            "USB-sample speelt via Aux7/8; ieder regelt USB samples onder FX in zijn eigen mix.");
  EXPECT_EQ(mixer.value("/auxin/07/mix/fader"), X32Peer::Value(0.7497556f));
  // The aux channel is off the main bus during the sample, which leaves the level to each person's
  // own mix.
  EXPECT_EQ(mixer.value("/auxin/07/mix/st"), X32Peer::Value(std::int32_t{0}));
  EXPECT_EQ(run("usb_sample_stop"), "");
  EXPECT_EQ(state()["usb"]["sample_playing"], false);
  // Stopping writes `null` into the journal and leaves the file in place, so the content is
  // compared and not its existence.
  EXPECT_EQ(read_file(dir / "usb-session.json"), "null");
}

// The peer receives the selection but does not act on it, as if the answer were lost. Rows are
// chosen by number, so a repeat could pick that same row in the new folder if the first command
// was merely late.
TEST_F(UsbWorkerTest, AnUnconfirmedFolderChangeIsSentOnce) {
  start_connected();
  mixer.set_usb(X32Peer::usb_tree({"VOSTEL-Samples/BRQ_ABC123.wav"}), "");
  mixer.ignore_recselect(true);
  EXPECT_EQ(run("usb_sample", {{"name", "BRQ_ABC123.wav"}, {"folder", "VOSTEL-Samples"}}),
            "USB-mapwissel niet bevestigd; opdracht niet herhaald. Controleer de map op de X32");
  EXPECT_EQ(mixer.received("/-action/recselect").size(), 1u);
}

// The worker keeps its own memory of the song choices, apart from the recorder's filter. If it had
// missed the first two, "drie" would be its reference and no take would start.
TEST_F(UsbWorkerTest, SongChoicesReachTheWorkerWhateverTheRecordersOwnFilterSays) {
  start_in("usb");
  SetlistSender setlist;
  // Following is off: the recorder's own filter counts neither choice, and nothing starts.
  setlist.choose("S", 1, "een", title_port);
  setlist.choose("S", 2, "twee", title_port);
  // Both acknowledgements are awaited, so that the choices have been received before the test
  // looks for a take or switches following on.
  ASSERT_TRUE(setlist.acknowledgement());
  ASSERT_TRUE(setlist.acknowledgement());
  EXPECT_EQ(state()["usb"]["owned"], false);
  // The next choice counts against "twee", which the worker can only know when it heard it anyway.
  follow_in_usb_mode();
  setlist.choose("S", 3, "drie", title_port);
  // `owned` alone may turn true while the start is still being worked on; waiting for `busy` to
  // clear as well makes the values read below final.
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["owned"] == true && usb["busy"] == false; }))
      << state()["usb"].dump();
  const Json usb = state()["usb"];
  EXPECT_EQ(usb["title"], "drie");
  EXPECT_EQ(usb["state"], 4);
  EXPECT_EQ(usb["error"], "");
  // The running take is not entered in `takes` yet, and none was made for the first two choices.
  EXPECT_EQ(Json::parse(read_file(dir / "usb.json"))["takes"], Json::array()) << "no earlier take";
}

// A lost mixer switches USB following off for good; the state says so, as the recorder's switch may still
// show on, until the record mode changes.
TEST_F(UsbWorkerTest, FollowingEndedByAFrozenMixerShowsUntilTheRecordModeChanges) {
  // Freezes the mixer twice, first with following off and then with it on, so the reason can be
  // tied to following and not to the loss alone.
  start_in("usb");
  // Waits for a finished reconnect. The limit is generous because the searches made while the
  // mixer was silent have to run out first.
  const auto reconnected = [this] {
    return usb_becomes(
        [](const Json& usb) { return usb["connected"] == true && usb["reconnecting"] == false; }, 20s);
  };
  // With following off there is nothing to end.
  mixer.set_silent(true);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["reconnecting"] == true; }))
      << state()["usb"].dump();
  EXPECT_EQ(state()["usb"]["follow_ended"], "");
  mixer.set_silent(false);
  ASSERT_TRUE(reconnected()) << state()["usb"].dump();

  follow_in_usb_mode();
  mixer.set_silent(true);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == lost; }))
      << state()["usb"].dump();
  mixer.set_silent(false);
  ASSERT_TRUE(reconnected()) << state()["usb"].dump();
  // The connection recovers by itself, but following does not: a take must not start later on a
  // choice the band no longer expects to count.
  EXPECT_EQ(state()["usb"]["follow_ended"], lost) << "a restored connection does not follow again";

  // Choosing the mode that is already set succeeds without clearing the reason; a real change to
  // "both" does clear it.
  EXPECT_EQ(run("usb_mode", {{"mode", "usb"}}), "");
  EXPECT_EQ(state()["usb"]["follow_ended"], lost) << "the same mode is no change";
  EXPECT_EQ(run("usb_mode", {{"mode", "both"}}), "");
  EXPECT_EQ(state()["usb"]["follow_ended"], "");
}

// The recorder sets the follow flag first and queues the change for the worker after it; a lost mixer can
// come between the two. The switch-on the worker takes afterwards must not hide that following ended.
TEST_F(UsbWorkerTest, ASwitchOnOvertakenByALostMixerLeavesFollowingEndedAndSaysSo) {
  // The controller alone, so that the test puts the switch-on in the queue when it chooses.
  write_file(dir / "usb.json", R"({"mode":"usb","host":"127.0.0.2"})");
  // The result holds an owning pointer, hence the two dereferences below. `controller` refers into
  // `started`, which has to live until the end of the test.
  auto started = usb::Controller::start(dir.path(), options().mixer);
  ASSERT_TRUE(started) << started.error();
  usb::Controller& controller = **started;
  // The fixture's waiting helper reads the recorder's state, and no recorder runs here, so the
  // controller is polled directly.
  const auto becomes = [&](const std::function<bool(const Json&)>& condition) {
    return vostel::testing::eventually([&] { return condition(controller.state()); }, 20s, 10ms);
  };
  const auto connected = [](const Json& usb) {
    return usb["connected"] == true && usb["reconnecting"] == false && usb["busy"] == false;
  };
  ASSERT_TRUE(becomes(connected)) << controller.state().dump();

  // Sets the flag without queueing the action, which is the first half of a switch-on. The second
  // half follows after the loss has been noticed, so the worker meets a switch-on whose flag it
  // has already cleared.
  controller.follow() = true;
  mixer.set_silent(true);
  ASSERT_TRUE(becomes([](const Json& usb) { return usb["follow_ended"] == lost; }))
      << controller.state().dump();
  controller.enqueue(usb::Action{usb::Action::Follow{true}});
  mixer.set_silent(false);
  ASSERT_TRUE(becomes(connected)) << controller.state().dump();
  // Taken after the queued switch-on, so its end shows that the worker has seen it.
  ASSERT_TRUE(controller.request("usb_mode", {{"mode", "usb"}}));
  ASSERT_TRUE(becomes([](const Json& usb) { return usb["busy"] == false; })) << controller.state().dump();

  // The request above names the mode already in use, which leaves the reason alone, so the text
  // still comes from the lost mixer. The queued action must not raise the flag again either.
  EXPECT_EQ(controller.state()["follow_ended"], lost);
  EXPECT_FALSE(controller.follow().load());
  // Its worker leaves nothing running for the next test.
  controller.close();
  // Closing asks the worker to end and `finished` tells when it has, so the test waits for it
  // before the controller goes away.
  EXPECT_TRUE(vostel::testing::eventually([&] { return controller.finished().load(); }, 20s));
}

// A take is running when the stick goes, so the session is given up together with following.
TEST_F(UsbWorkerTest, FollowingEndedByAPulledStickShowsUntilFollowingIsSwitchedOnAgain) {
  start_in("usb");
  follow_in_usb_mode();
  setlist.choose("S", 1, "een", title_port);
  // "een" is the reference; "twee" differs from it and starts the take.
  setlist.choose("S", 2, "twee", title_port);
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["owned"] == true && usb["busy"] == false; }))
      << state()["usb"].dump();
  mixer.set_value("/-stat/usbmounted", std::int32_t{0});
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == lost; }))
      << state()["usb"].dump();
  EXPECT_EQ(state()["usb"]["owned"], false);

  // The stick is still out at this point. Switching following on is enough to clear the reason,
  // whatever the state of the mixer.
  follow_in_usb_mode();
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == ""; }))
      << state()["usb"].dump();
}

// Whatever switched USB following off without the band asking, the state says why until following is
// switched on again, also after the next request has cleared the error line; in USB-only mode the
// recorder's switch shows off meanwhile.
TEST_F(UsbWorkerTest, EveryEndOfFollowingThatTheBandDidNotAskForIsSaidUntilFollowingIsOnAgain) {
  start_in("usb");
  // Counts on through the cases, so that a later choice has a higher number than those before it.
  std::uint64_t event = 0;
  const auto reconnected = [this] {
    return usb_becomes(
        [](const Json& usb) { return usb["connected"] == true && usb["reconnecting"] == false; }, 20s);
  };
  struct Case {
    std::string name;
    std::function<void()> end;   // with following on
    std::function<void()> mend;  // puts the mixer back as it was
    std::string reason;
  };
  // A failed request or take puts its own error text in brackets behind a fixed opening, while a
  // lost mixer gives the general text without details. The first case needs no mending, as only
  // the request was wrong.
  const Case cases[] = {
      {"a request refused for its own reason",
       [&] { EXPECT_EQ(run("usb_confirm_producer"), "Bevestig dat dit de testmixer thuis is"); }, [] {},
       "een USB-opdracht mislukte (Bevestig dat dit de testmixer thuis is)"},
      {"a song's take with the stick gone",
       [&] {
         mixer.set_value("/-stat/usbmounted", std::int32_t{0});
         // The first choice the worker hears is its reference only.
         setlist.choose("S", ++event, "zonder stick", title_port);
         // The title is the same as before, yet the higher event number makes it a new choice, and
         // this one asks for a take. The take fails because the stick is reported missing.
         setlist.choose("S", ++event, "zonder stick", title_port);
         ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["error"] != ""; }))
             << state()["usb"].dump();
       },
       [&] { mixer.set_value("/-stat/usbmounted", std::int32_t{1}); },
       "de USB-opname van het nummer startte niet (Geen USB-stick in de X32)"},
      {"a request while the mixer froze",
       [&] {
         // Right after a poll was answered, so that the request, not the next poll, meets the frozen mixer.
         const auto polls = mixer.received("/-stat/usbmounted").size();
         ASSERT_TRUE(vostel::testing::eventually(
             [&] { return mixer.received("/-stat/usbmounted").size() > polls; }, 8s));
         mixer.set_silent(true);
         // Any error will do here, because the reason checked afterwards is the general one for a
         // lost connection.
         EXPECT_NE(run("usb_files"), "");
       },
       [&] {
         mixer.set_silent(false);
         ASSERT_TRUE(reconnected()) << state()["usb"].dump();
       },
       lost},
  };
  for (const Case& c : cases) {
    // Switching on also clears the reason of the case before. Waiting for that matters, since
    // otherwise an old text could be mistaken for the new one.
    follow_in_usb_mode();
    ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == ""; })) << c.name;
    c.end();
    ASSERT_TRUE(usb_becomes([&](const Json& usb) { return usb["follow_ended"] == c.reason; }))
        << c.name << ": " << state()["usb"].dump();
    EXPECT_EQ(state()["enabled"], false) << c.name;
    c.mend();
    // This request must succeed, so the mixer has to be mended first. It clears the error line,
    // and the check after it shows that the reason is kept apart from that line.
    EXPECT_EQ(run("usb_files"), "") << c.name;
    EXPECT_EQ(state()["usb"]["follow_ended"], c.reason) << c.name << ": the next request keeps it";
  }
  follow_in_usb_mode();
  ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["follow_ended"] == ""; }))
      << state()["usb"].dump();
}

// A name is a single part without a slash; a path may have several, and one slash in front. Empty
// parts, `.`, `..`, backslashes and control characters are refused, and `.wav` must stand at the
// very end in either case.
TEST(UsbNames, WavNamesAndPaths) {
  struct Case {
    std::string text;
    bool name, path;
  };
  // The length limit for one part is 255 bytes with the extension: 251 + 4 = 255 passes and 252 +
  // 4 = 256 fails. It holds for paths too, so the long single parts are refused in both columns.
  const Case cases[] = {
      {"take.wav", true, true},
      {"TAKE.WAV", true, true},
      {".wav", true, true},
      {"take.wa", false, false},
      {"take.wav ", false, false},
      {"a\tb.wav", false, false},
      {"/REC/B.WAV", false, true},
      {"/a//b.wav", false, false},
      {"a/../b.wav", false, false},
      {"a\\b.wav", false, false},
      {"REC/./b.wav", false, false},
      {std::string(1021, 'a') + ".wav", false, false},
      {std::string(251, 'a') + ".wav", true, true},
      {std::string(252, 'a') + ".wav", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb::wav_name(c.text), c.name) << c.text;
    EXPECT_EQ(usb::wav_path(c.text), c.path) << c.text;
  }
}

}  // namespace
}  // namespace vostel_recorder_core
