/*
 * Pins down how the USB settings and the session journal are stored: their exact JSON text, the
 * forms a load accepts or refuses, and what happens to the files around them. A save turns the old
 * main file into the `.previous` copy and leaves no `.tmp` behind. A load turns to `.previous`
 * when the main file is missing, not when it is damaged, and it changes nothing on disk. Damaged
 * content, excess size and a read error lead to different messages. Separate tests cover the take
 * history and the comparison of mixers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_network/mixer_model.hpp"
#include "vostel_recorder_core/usb/records.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_core::usb {
namespace {

using usb_osc::Arg;
using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace fs = std::filesystem;

// The text of default-constructed `Settings`, and also the measure for the size tests. It is 88
// bytes long with an empty host, so a host of n plain letters gives a file of 88 + n bytes.
const std::string default_form =
    R"({"mode":"reaper","host":"","last":null,"takes":[],"observed_mixer":null,"mixer_role":""})";

// Gives the six stored fields values other than their defaults, so a field lost in saving or
// loading shows up. One title goes beyond ASCII, and `full_form` expects it unescaped.
Settings full_settings() {
  Settings settings;
  settings.mode = Mode::both;
  settings.host = "192.168.1.20";
  settings.takes = {{"/R_1.wav", "Song A"}, {"/R_2.wav", "Zo’n dag è"}};
  settings.last = settings.takes.back();
  settings.observed_mixer = ObservedMixer{"X32-0A-1B-2C", "X32RACK", "4.06"};
  settings.mixer_role = "stage";
  return settings;
}

// Compared as text, so key order and the absence of spaces count. It has to change together with
// `full_settings`.
const std::string full_form =
    R"({"mode":"both","host":"192.168.1.20","last":{"file":"/R_2.wav","title":"Zo’n dag è"},)"
    R"("takes":[{"file":"/R_1.wav","title":"Song A"},{"file":"/R_2.wav","title":"Zo’n dag è"}],)"
    R"("observed_mixer":{"name":"X32-0A-1B-2C","model":"X32RACK","firmware":"4.06"},"mixer_role":"stage"})";

// One group is done and the other is not, and the values cover integers, floats and text, so one
// round trip exercises the stored types and both states of `done`.
Journal play_journal() {
  Journal journal;
  journal.identity = "127.0.0.2:10023|X32-0A-1B-2C|X32RACK|4.06";
  journal.kind = "play";
  journal.file = "/R_20240101.wav";
  journal.groups = {
      Group{{Parameter{"/auxin/07/mix/on", Arg::Int(0), Arg::Int(1)}}, true},
      Group{{Parameter{"/bus/01/mix/07/level", Arg::Float(0.75F), Arg::Float(0.0F)}}, false},
  };
  // The quote in the text value checks escaping on the way out and back. A guard pairs an address
  // with one value, where a parameter has a before and an after.
  journal.guards = {{"/config/linkcfg/auxin/07", Arg::Int(1)}, {"/-prefs/name", Arg::Text("a\"b")}};
  return journal;
}

// The tag around a value keeps its type: `{"Float":0.0}` stays a float and cannot be confused with
// `{"Int":0}`. Guards are written as two-element arrays, parameters as objects.
const std::string play_journal_form =
    R"({"version":1,"identity":"127.0.0.2:10023|X32-0A-1B-2C|X32RACK|4.06","kind":"play","file":"/R_20240101.wav",)"
    R"("groups":[{"values":[{"path":"/auxin/07/mix/on","before":{"Int":0},"after":{"Int":1}}],"done":true},)"
    R"({"values":[{"path":"/bus/01/mix/07/level","before":{"Float":0.75},"after":{"Float":0.0}}],"done":false}],)"
    R"("guards":[["/config/linkcfg/auxin/07",{"Int":1}],["/-prefs/name",{"Text":"a\"b"}]]})";

// The refusal of the load rule for either file; a load that succeeds is a failure of the test.
std::string load_error(const fs::path& path) {
  // Chooses the loader by the main file's name; another name goes to the journal loader. Tests of
  // the previous copy also pass the main path, because the fallback happens inside the load.
  if (path.filename() == "usb.json") {
    auto settings = load_settings(path);
    return settings ? "<loaded>" : settings.error();
  }
  auto journal = load_journal(path);
  return journal ? "<loaded>" : journal.error();
}

// Every file in the folder with its bytes.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  // A map sorts by name, so two snapshots compare equal whatever order the directory lists its
  // files in.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files[entry.path().filename().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return files;
}

// A valid "usb.json" text of exactly `size` bytes, padded through the host.
std::string settings_text_of_size(std::size_t size) {
  Settings settings;
  // `h` needs no escaping, so each letter costs one byte: for 4,194,304 bytes the host gets
  // 4,194,304 - 88 = 4,194,216 letters. A `size` below 88 would wrap around, as the subtraction is
  // unsigned.
  settings.host = std::string(size - default_form.size(), 'h');
  return vostel::json::write_compact(settings.to_json());
}

// Case and spaces count: `USB` and `both ` give no mode at all instead of falling back to a
// default. Texts that do parse must come back unchanged from `to_text`.
TEST(UsbRecords, ModeTextsMatchExactly) {
  struct Case {
    const char* text;
    std::optional<Mode> mode;
  };
  const Case cases[] = {
      {"reaper", Mode::reaper}, {"usb", Mode::usb},      {"both", Mode::both}, {"USB", std::nullopt},
      {"Reaper", std::nullopt}, {"both ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mode_from_text(c.text), c.mode) << c.text;
    if (c.mode) {
      EXPECT_EQ(to_text(*c.mode), c.text);
    }
  }
  EXPECT_EQ(Settings{}.mode, Mode::reaper);
}

TEST(UsbRecords, WritesUsbJsonInItsExactForm) {
  struct Case {
    Settings settings;
    std::string form;
  };
  const Case cases[] = {{Settings{}, default_form}, {full_settings(), full_form}};
  for (const auto& c : cases) {
    // A fresh folder for each case; in a shared one the second save would leave a previous copy
    // and upset the file count.
    TempDir dir;
    const auto path = dir / "usb.json";
    ASSERT_TRUE(save(path, c.settings));
    EXPECT_EQ(read_file(path), c.form);
    EXPECT_EQ(snapshot(dir).size(), 1U) << "no tmp and no previous after a first save";
    EXPECT_EQ(*load_settings(path), c.settings);
  }
}

// An empty optional is saved as the text `null` and loads again as a success without a journal, so
// having no session is a stored state and not an error.
TEST(UsbRecords, WritesUsbSessionJsonInItsExactFormAndNullWithoutSession) {
  struct Case {
    std::optional<Journal> journal;
    std::string form;
  };
  const Case cases[] = {{play_journal(), play_journal_form}, {std::nullopt, "null"}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "usb-session.json";
    ASSERT_TRUE(save(path, c.journal));
    EXPECT_EQ(read_file(path), c.form);
    EXPECT_EQ(*load_journal(path), c.journal);
  }
}

// The two saves differ in content, which shows which one ended up where: the newer in the main
// file, the older in `usb.previous`.
TEST(UsbRecords, SavesRotateThroughPrevious) {
  TempDir dir;
  const auto path = dir / "usb.json";
  ASSERT_TRUE(save(path, Settings{}));
  ASSERT_TRUE(save(path, full_settings()));
  EXPECT_EQ(read_file(path), full_form);
  EXPECT_EQ(read_file(dir / "usb.previous"), default_form);
  EXPECT_FALSE(fs::exists(dir / "usb.tmp"));
}

TEST(UsbRecords, NeitherFileNorPreviousGivesTheDefaultsAndNoJournal) {
  TempDir dir;
  auto settings = load_settings(dir / "usb.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, Settings{});
  EXPECT_EQ(settings->mode, Mode::reaper);
  // Two layers: the outer result tells whether the load worked, the optional inside it whether
  // there is a journal. With no files the first holds and the second is empty.
  auto journal = load_journal(dir / "usb-session.json");
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->has_value());
  EXPECT_TRUE(snapshot(dir).empty()) << "a load writes nothing";
}

// At the top level an unknown or repeated key is refused, while nested takes and the observed
// mixer ignore keys they do not know. A left-out optional key takes its default, but an explicit
// null passes just for `last` and `observed_mixer`.
TEST(UsbRecords, ReadsUsbJsonForms) {
  struct Case {
    const char* content;
    std::optional<std::string> settings_form;  // the settings as written back; empty when damaged
  };
  // Repeated takes are judged by file, not by title: with `f`, `g`, `f` the third entry makes the
  // whole text damaged, although its title `u` is new.
  const Case cases[] = {
      // Only the two required keys: everything else takes its default.
      {R"({"mode":"usb","host":""})",
       R"({"mode":"usb","host":"","last":null,"takes":[],"observed_mixer":null,"mixer_role":""})"},
      {R"({"host":"h","mode":"both","mixer_role":"r"})",
       R"({"mode":"both","host":"h","last":null,"takes":[],"observed_mixer":null,"mixer_role":"r"})"},
      {full_form.c_str(), full_form},
      {" \n\t{\"mode\":\"usb\",\"host\":\"\"}\r\n ",
       R"({"mode":"usb","host":"","last":null,"takes":[],"observed_mixer":null,"mixer_role":""})"},
      // Takes and the observed mixer ignore keys they do not know, and take the array form.
      {R"({"mode":"usb","host":"","last":{"file":"f","title":"t","x":1},"observed_mixer":["n","m","fw"]})",
       R"({"mode":"usb","host":"","last":{"file":"f","title":"t"},"takes":[],)"
       R"("observed_mixer":{"name":"n","model":"m","firmware":"fw"},"mixer_role":""})"},
      {R"({"mode":"usb","host":"","last":null,"takes":[["f","t"]],"observed_mixer":null})",
       R"({"mode":"usb","host":"","last":null,"takes":[{"file":"f","title":"t"}],"observed_mixer":null,"mixer_role":""})"},
      // The array form must reach `last`, may stop after it, and holds at most the six values.
      {R"(["both","h",null])",
       R"({"mode":"both","host":"h","last":null,"takes":[],"observed_mixer":null,"mixer_role":""})"},
      {R"(["both","h",["f","t"],[],null,"r"])",
       R"({"mode":"both","host":"h","last":{"file":"f","title":"t"},"takes":[],"observed_mixer":null,"mixer_role":"r"})"},
      {R"(["both","h"])", std::nullopt},
      {R"(["both","h",null,[],null,"r",1])", std::nullopt},
      {R"([])", std::nullopt},
      // Refusals.
      {R"({"mode":"usb","host":"","extra":1})", std::nullopt},
      {R"({"mode":"USB","host":""})", std::nullopt},
      {R"({"mode":"usb"})", std::nullopt},
      {R"({"host":""})", std::nullopt},
      {R"({"mode":"usb","host":"","host":""})", std::nullopt},
      {R"({"mode":1,"host":""})", std::nullopt},
      {R"({"mode":"usb","host":null})", std::nullopt},
      {R"({"mode":"usb","host":"","takes":null})", std::nullopt},
      {R"({"mode":"usb","host":"","takes":{}})", std::nullopt},
      {R"({"mode":"usb","host":"","mixer_role":null})", std::nullopt},
      {R"({"mode":"usb","host":"","last":{"file":"f"}})", std::nullopt},
      {R"({"mode":"usb","host":"","last":"f"})", std::nullopt},
      {R"({"mode":"usb","host":"","takes":[{"file":"f","title":1}]})", std::nullopt},
      // Each file at most once in the take list.
      {R"({"mode":"usb","host":"","takes":[["f","t"],["g","t"],["f","u"]]})", std::nullopt},
      {R"(["usb","",null,[{"file":"f","title":"t"},["f","t"]]])", std::nullopt},
      {R"({"mode":"usb","host":"","observed_mixer":{"name":"n","model":"m"}})", std::nullopt},
      {R"({"mode":"usb","host":"","observed_mixer":["n","m","fw","x"]})", std::nullopt},
      {R"({"mode":"usb","host":""} x)", std::nullopt},
      {R"({"mode":"usb","host":""}{})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "usb.json";
    write_file(path, c.content);
    auto settings = load_settings(path);
    ASSERT_EQ(settings.has_value(), c.settings_form.has_value()) << c.content;
    if (settings) {
      // Comparing the text written back, not the struct, makes the filled-in defaults visible in
      // the expected form.
      EXPECT_EQ(vostel::json::write_compact(settings->to_json()), *c.settings_form) << c.content;
    } else {
      // The message is spelled out here so that a change in its wording is noticed; tests further
      // on build it with `damaged`.
      EXPECT_EQ(settings.error(), "USB-bestand beschadigd: " + path.string() + ". Bewaar dit voor herstel")
          << c.content;
    }
  }
}

// The journal is more lenient than usb.json in one respect: an unknown key at the top level is
// ignored. A repeated known key is still refused, and so is null for `guards`.
TEST(UsbRecords, ReadsUsbSessionJsonForms) {
  // Leaves out `done`, so this group also proves that the key is optional.
  const std::string one_group = R"([{"values":[{"path":"/p","before":{"Int":0},"after":{"Int":1}}]}])";
  struct Case {
    std::string content;
    bool readable;
  };
  // The version must be a whole number from 0 to 255: 255 loads, 256 does not, and neither does
  // 1.0. In the nested array form a group is `[values, done]` and a parameter `[path, before,
  // after]`, so `[[["/p",{"Int":0},{"Int":1}]],true]` is one finished group with one parameter.
  const Case cases[] = {
      {R"({"version":1,"identity":"i","kind":"record","file":"f","groups":[],"guards":[]})", true},
      {R"({"version":1,"identity":"i","kind":"record","file":"f","groups":[],"extra":true})", true},
      {R"({"version":7,"identity":"i","kind":"anything","file":"","groups":[]})", true},
      {R"({"version":0,"identity":"i","kind":"k","file":"f","groups":[]})", true},
      {R"({"version":255,"identity":"i","kind":"k","file":"f","groups":[]})", true},
      {R"({"version":300,"identity":"i","kind":"k","file":"f","groups":[]})", false},
      {R"({"version":256,"identity":"i","kind":"k","file":"f","groups":[]})", false},
      {R"({"version":-1,"identity":"i","kind":"k","file":"f","groups":[]})", false},
      {R"({"version":1.0,"identity":"i","kind":"k","file":"f","groups":[]})", false},
      {R"({"identity":"i","kind":"k","file":"f","groups":[]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f"})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":null})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"kind":"k"})", false},
      {R"({"version":1,"identity":"i","kind":null,"file":"f","groups":[]})", false},
      // Groups: `done` may be left out; parameters need all three keys and stored mixer values.
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":)" + one_group + "}", true},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[[[["/p",{"Int":0},{"Int":1}]],true]]})",
       true},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"values":[],"done":null}]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"done":true}]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[[[],true,1]]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"values":[{"path":"/p","before":{"Int":0}}]}]})",
       false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"values":[{"path":"/p","before":{"Float":null},"after":{"Int":1}}]}]})",
       false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"values":[{"path":"/p","before":{"Int":1,"Text":"a"},"after":{"Int":1}}]}]})",
       false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[{"values":[{"path":"/p","before":"Int","after":{"Int":1}}]}]})",
       false},
      // Guards are pairs of an address and a stored value.
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":[["/g",{"Float":0.5}]]})",
       true},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":[["/g"]]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":[["/g",{"Int":1},1]]})",
       false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":[[1,{"Int":1}]]})", false},
      {R"({"version":1,"identity":"i","kind":"k","file":"f","groups":[],"guards":[{"path":"/g","value":{"Int":1}}]})",
       false},
      // The array form may stop before `guards`.
      {R"([1,"i","record","f",[]])", true},
      {R"([1,"i","record","f",[],[]])", true},
      {R"([1,"i","record","f"])", false},
      {R"([1,"i","record","f",[],[],1])", false},
      {"7", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "usb-session.json";
    write_file(path, c.content);
    auto journal = load_journal(path);
    ASSERT_EQ(journal.has_value(), c.readable) << c.content;
    if (journal) {
      // None of these texts is `null`, so a readable one must yield a journal and not the empty
      // optional.
      EXPECT_TRUE(journal->has_value()) << c.content;
    } else {
      EXPECT_EQ(journal.error(), damaged(path)) << c.content;
    }
  }
}

// Reads a journal with unknown keys, without `done` and `guards`, and with a version other than 1,
// then saves it again to see what survives.
TEST(UsbRecords, ReadJournalKeepsItsValues) {
  TempDir dir;
  const auto path = dir / "usb-session.json";
  write_file(
      path,
      R"({"version":7,"identity":"id","kind":"sample","file":"BRQ_ABC123.wav","extra":[],)"
      R"("groups":[{"values":[{"path":"/p","before":{"Float":0.7497556},"after":{"Text":"x"},"y":0}]}]})");
  auto journal = load_journal(path);
  ASSERT_TRUE(journal && journal->has_value());
  const Journal& read = **journal;
  EXPECT_EQ(read.identity, "id");
  EXPECT_EQ(read.kind, "sample");
  EXPECT_EQ(read.file, "BRQ_ABC123.wav");
  ASSERT_EQ(read.groups.size(), 1U);
  EXPECT_FALSE(read.groups[0].done) << "a missing done reads as false";
  // Compared without tolerance: the decimal text has to give exactly the float that the literal
  // gives, or a restore would send the mixer a slightly different value.
  EXPECT_EQ(read.groups[0].values[0], (Parameter{"/p", Arg::Float(0.7497556F), Arg::Text("x")}));
  EXPECT_TRUE(read.guards.empty());
  EXPECT_EQ(read.version, 7);
  // Saved again, the journal keeps its version (a restore refuses any but 1) and every key in its order.
  ASSERT_TRUE(save(path, *journal));
  // The unknown `extra` and `y` are gone, while `done` and `guards` are now written out. The float
  // keeps its short form; widened to a double it would print more digits.
  EXPECT_EQ(
      read_file(path),
      R"({"version":7,"identity":"id","kind":"sample","file":"BRQ_ABC123.wav","groups":)"
      R"([{"values":[{"path":"/p","before":{"Float":0.7497556},"after":{"Text":"x"}}],"done":false}],"guards":[]})");
}

// A refused file may be the last copy of something worth recovering, so a failed load must not
// delete, rename or rewrite anything beside it.
TEST(UsbRecords, RefusalsLeaveEveryFileByteIdentical) {
  // The added space leaves the JSON valid, so size is the one reason to refuse this text as
  // settings.
  const std::string too_large = settings_text_of_size(file_cap) + " ";
  struct Case {
    const char* name;
    std::string main;  // the content of the main file
    bool too_large;
  };
  // The text with the NUL byte is put together as a std::string, because a plain C string would
  // end at the NUL and hide the garbage behind it. A parser that stopped there would accept the
  // file.
  const Case cases[] = {
      {"damaged", R"({"mode":"usb","host":"","extra":1})", false},
      {"not json", "{\"mode\":", false},
      {"garbage after a NUL byte", std::string(R"({"mode":"usb","host":""})") + '\0' + "garbage", false},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"mode":"usb","host":""})",
       false},
      {"over 4 MiB", too_large, true},
  };
  for (const char* file : {"usb.json", "usb-session.json"}) {
    for (const auto& c : cases) {
      TempDir dir;
      const auto main = dir / file;
      write_file(main, c.main);
      // A good previous copy and a left-over tmp file must not be used or touched either.
      write_file(fs::path(main).replace_extension("previous"), "null");
      write_file(fs::path(main).replace_extension("tmp"), "partial");
      // A neighbouring file outside the main, previous and tmp names, there to show that it is
      // left alone too.
      write_file(dir / "sample-source.json", "{}");
      const auto before = snapshot(dir);

      // Under the name usb-session.json the oversized text is not a valid journal either, yet the
      // size message is expected: size is judged before content.
      EXPECT_EQ(load_error(main), c.too_large ? std::string(load_too_large) : damaged(main))
          << file << " " << c.name;
      EXPECT_EQ(snapshot(dir), before) << file << " " << c.name;
    }
  }
}

TEST(UsbRecords, PreviousIsReadOnlyWhenTheMainFileIsMissing) {
  TempDir dir;
  const auto path = dir / "usb.json";
  write_file(dir / "usb.previous", full_form);
  auto settings = load_settings(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, full_settings());

  // The next save finds no main file: the previous copy stays as it was.
  ASSERT_TRUE(save(path, Settings{}));
  EXPECT_EQ(read_file(path), default_form);
  // The save had no main file to rotate. Had it dropped or replaced the previous copy, the
  // settings held there would be lost.
  EXPECT_EQ(read_file(dir / "usb.previous"), full_form);
  EXPECT_FALSE(fs::exists(dir / "usb.tmp"));

  // With a main file, a damaged one even, the previous copy is never read.
  write_file(path, "{");
  // The previous copy still holds valid settings at this point, so a fallback would give
  // `<loaded>` instead of this message.
  EXPECT_EQ(load_error(path), damaged(path));
}

TEST(UsbRecords, ADamagedPreviousIsNamedInTheMessage) {
  for (const char* file : {"usb.json", "usb-session.json"}) {
    TempDir dir;
    const auto main = dir / file;
    const auto previous = fs::path(main).replace_extension("previous");
    write_file(previous, "[");
    // The load is asked for the main file, but the message names the previous copy, because that
    // is the file the user has to keep.
    EXPECT_EQ(load_error(main), "USB-bestand beschadigd: " + previous.string() + ". Bewaar dit voor herstel")
        << file;
  }
}

TEST(UsbRecords, JournalFallsBackToPreviousOnlyWhenMissing) {
  TempDir dir;
  const auto path = dir / "usb-session.json";
  write_file(dir / "usb-session.previous", play_journal_form);
  auto journal = load_journal(path);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, play_journal());

  // `null` is a full answer: the last session was closed. Falling back here would revive a journal
  // whose settings were already put back.
  write_file(path, "null");
  journal = load_journal(path);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->has_value()) << "the main file's null wins over a journal in the previous copy";
}

// The limit is inclusive: a file of exactly 4 MiB loads and one byte more is refused, in the main
// file and in the previous copy alike.
TEST(UsbRecords, LoadIsCappedAtFourMebibytes) {
  TempDir dir;
  const auto path = dir / "usb.json";
  const std::string exact = settings_text_of_size(file_cap);
  // 4 × 1024 × 1024 = 4,194,304. This guards the test itself: if the default form changed length,
  // the padded text would miss the boundary.
  ASSERT_EQ(exact.size(), 4'194'304U);
  write_file(path, exact);
  auto settings = load_settings(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->host.size(), file_cap - default_form.size());

  write_file(path, exact + "\n");  // still valid JSON, one byte over
  EXPECT_EQ(load_error(path), "USB-bestand groter dan 4 MiB; bestand en opnames zijn behouden voor herstel");

  // The same bound for the previous copy.
  fs::remove(path);
  // The main file is gone, so the load reaches this copy, which is one space over the limit.
  write_file(dir / "usb.previous", exact + " ");
  EXPECT_EQ(load_error(path), load_too_large);
}

// Saving has the same inclusive limit as loading, so a save cannot produce a file that the next
// load would refuse for its size.
TEST(UsbRecords, SaveIsCappedAtFourMebibytes) {
  TempDir dir;
  const auto path = dir / "usb.json";
  Settings exact;
  exact.host = std::string(file_cap - default_form.size(), 'h');
  ASSERT_TRUE(save(path, exact));
  EXPECT_EQ(fs::file_size(path), 4'194'304U);

  const auto before = snapshot(dir);
  Settings over = exact;
  // One more letter brings the text to 4,194,305 bytes, the smallest size that must fail.
  over.host += "h";
  auto saved = save(path, over);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "USB-geschiedenis te groot; de vorige gegevens en opnames zijn behouden");
  EXPECT_EQ(snapshot(dir), before) << "nothing on disk changes";

  Journal journal;
  // The file name alone fills the limit, so the keys and quotes around it push the text over.
  journal.file = std::string(file_cap, 'f');
  saved = save(dir / "usb-session.json", journal);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), save_too_large);
  EXPECT_FALSE(fs::exists(dir / "usb-session.json"));
  // No tmp file either, so the size is checked before anything is written.
  EXPECT_FALSE(fs::exists(dir / "usb-session.tmp"));
}

// A folder in the file's place cannot be read as a file. The system's own text is passed on, so
// that a read error is not mistaken for damaged content.
TEST(UsbRecords, AnUnreadableFileGivesTheSystemsText) {
  TempDir dir;
  fs::create_directory(dir / "usb.json");
  EXPECT_EQ(load_error(dir / "usb.json"), vostel::system_message(EISDIR));
}

TEST(UsbRecords, TakeHistoryKeepsEachFileOnceAndTheNewestThousand) {
  Settings settings;
  // Files R_0 to R_999 are all distinct, which fills the list exactly without pushing anything
  // out.
  for (int i = 0; i < 1000; ++i) settings.add_take({"/R_" + std::to_string(i) + ".wav", "t"});
  ASSERT_EQ(settings.takes.size(), 1000U);

  // A file already listed moves to the end without growing the list.
  settings.add_take({"/R_0.wav", "again"});
  ASSERT_EQ(settings.takes.size(), 1000U);
  EXPECT_EQ(settings.takes.front().file, "/R_1.wav");
  EXPECT_EQ(settings.takes.back(), (Take{"/R_0.wav", "again"}));
  // `last` follows the newest take even when that file was already in the list.
  EXPECT_EQ(settings.last, (Take{"/R_0.wav", "again"}));

  // The 1001st distinct take pushes out the oldest.
  settings.add_take({"/R_1000.wav", "new"});
  ASSERT_EQ(settings.takes.size(), 1000U);
  // Traced: moving R_0 to the end left R_1 in front, and adding R_1000 to the full list drops that
  // R_1, so R_2 is now the oldest.
  EXPECT_EQ(settings.takes.front().file, "/R_2.wav");
  EXPECT_EQ(settings.takes.back().file, "/R_1000.wav");
  EXPECT_EQ(settings.last, (Take{"/R_1000.wav", "new"}));
}

// Loading and `add_take` share one bound. A list at the cap loads unchanged; a longer one is
// refused as damaged, not trimmed, so no entries vanish unseen.
TEST(UsbRecords, TheTakeListIsReadUpToItsCap) {
  TempDir dir;
  const auto path = dir / "usb.json";
  Settings settings;
  for (std::size_t i = 0; i < takes_cap; ++i) settings.add_take({"/R_" + std::to_string(i) + ".wav", "t"});
  ASSERT_TRUE(save(path, settings));
  auto loaded = load_settings(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, settings);

  // One more entry than `add_take` ever keeps.
  auto form = settings.to_json();
  // The extra take goes into the JSON directly, because `add_take` would drop the oldest entry and
  // keep the list at its cap.
  form["takes"].push_back(Take{"/R_new.wav", "t"}.to_json());
  write_file(path, vostel::json::write_compact(form));
  EXPECT_EQ(load_error(path), damaged(path));
}

// Opening or reading a pipe can block until somebody writes to it, and a sparse file can claim a
// huge size while taking up little disk space. A load must refuse both promptly instead of waiting
// or reading on.
TEST(UsbRecords, APipeOrAnOversizedSparseFileIsRefusedWithoutWaiting) {
  struct Case {
    Impostor impostor;
    bool as_previous;
  };
  const Case cases[] = {
      {Impostor::empty_pipe, false},  {Impostor::filled_pipe, false}, {Impostor::filled_pipe, true},
      {Impostor::sparse_file, false}, {Impostor::sparse_file, true},
  };
  for (const char* file : {"usb.json", "usb-session.json"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + ", " + (c.as_previous ? "previous: " : "main: ") + name(c.impostor));
      TempDir dir;
      const auto main = dir / file;
      const auto placed_at = c.as_previous ? fs::path(main).replace_extension("previous") : main;
      // The text handed over would load from an ordinary file, so a refusal must come from the
      // kind or size of the file. The std::string makes the comparison one of text; two `const
      // char*` would be compared by address.
      InPlace placed(c.impostor, placed_at, file == std::string("usb.json") ? default_form : "null");
      std::string error;
      // The load runs inside a time limit, so one that blocks on the pipe fails this check instead
      // of hanging the test.
      ASSERT_TRUE(placed.returns_in_time([&] { error = load_error(main); }));
      // A pipe counts as damaged and is named by the place where it lies, main or previous. The
      // sparse file gets the size message.
      EXPECT_EQ(error,
                c.impostor == Impostor::sparse_file ? std::string(load_too_large) : damaged(placed_at));
    }
  }
}

// Building from a description does not fail: a missing key, a value that is not text, or a
// description that is not an object gives empty text. The numeric model 32 becomes an empty model
// while the name `FOH` is kept.
TEST(UsbRecords, ObservedMixerFromADescription) {
  namespace mixer_model = vostel_network::mixer_model;
  using vostel::json::Json;
  struct Case {
    Json description;
    ObservedMixer expected;
  };
  // `describe` takes the model before the name and also an address; the expected `ObservedMixer`
  // lists name, model and firmware, and the address is dropped.
  const Case cases[] = {
      {mixer_model::describe("X32RACK", "X32-0A-1B-2C", "127.0.0.2", "4.06"),
       {"X32-0A-1B-2C", "X32RACK", "4.06"}},
      {Json{{"name", "FOH"}, {"model", 32}}, {"FOH", "", ""}},
      {Json{{"name", nullptr}, {"model", "M32"}, {"firmware", "4.0"}}, {"", "M32", "4.0"}},
      {Json::object(), {"", "", ""}},
      {Json(nullptr), {"", "", ""}},
      {Json::array({"n", "m", "f"}), {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ObservedMixer::from_info(c.description), c.expected) << c.description;
}

// Firmware plays no part, so an update from 4.06 to 4.10 still matches. The name must be equal to
// the letter, including case and a trailing space.
TEST(UsbRecords, ObservedMixersMatchByNameAndDisplayName) {
  struct Case {
    ObservedMixer a;
    ObservedMixer b;
    bool matches;
  };
  // Models match through their display name: `X32C` equals `X32COMPACT`, and `x32 producer` equals
  // `X32P`. A model without a known display name is compared as written, so `Odd` and `odd`
  // differ.
  const Case cases[] = {
      {{"Rack", "X32RACK", "4.06"}, {"Rack", "X32RACK", "4.06"}, true},
      {{"Rack", "X32RACK", "4.06"}, {"Rack", "X32RACK", "4.10"}, true},
      {{"Desk", "X32C", "4.06"}, {"Desk", "X32COMPACT", "4.06"}, true},
      {{"Desk", "X32P", "4.06"}, {"Desk", "x32 producer", "4.06"}, true},
      {{"Rack", "X32RACK", "4.06"}, {"rack", "X32RACK", "4.06"}, false},
      {{"Rack", "X32RACK", "4.06"}, {"Rack", "X32CORE", "4.06"}, false},
      {{"Rack", "X32RACK", "4.06"}, {"Rack ", "X32RACK", "4.06"}, false},
      {{"Rack", "Odd", "1"}, {"Rack", "odd", "1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObservedMixer::matches(c.a, c.b), c.matches)
        << c.a.name << "/" << c.a.model << " " << c.b.name << "/" << c.b.model;
    // Swapping the two sides must not change the answer, so callers need not care which mixer they
    // pass first.
    EXPECT_EQ(ObservedMixer::matches(c.b, c.a), c.matches);
  }
}

// The index is signed and written as it is, so -3 stays -3. The key order is part of the expected
// text.
TEST(UsbRecords, EntryJsonHasItsThreeKeys) {
  const Entry entry{-3, "R_1.wav", "Song A"};
  EXPECT_EQ(vostel::json::write_compact(entry.to_json()),
            R"({"index":-3,"name":"R_1.wav","title":"Song A"})");
}

}  // namespace
}  // namespace vostel_recorder_core::usb
