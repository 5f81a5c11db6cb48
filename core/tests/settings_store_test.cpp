/*
 * Checks how the recorder's settings are read, saved and recovered, and which host names it
 * accepts. Loading takes settings.json, turns to settings.previous only when the main file is
 * absent, and gives defaults when neither exists. Saving moves the old main file to
 * settings.previous. Damage in either file is an error with its own text, never a reason to go on
 * to the next source, and loading leaves the files untouched. Each test works in its own temporary
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_core {
namespace {

using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace fs = std::filesystem;

TEST(SettingsStore, FirstStartWritesTheDefaultsInTheirExactForm) {
  TempDir dir;
  const auto path = dir / "settings.json";
  auto settings = load_settings(path);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(atomic(path, *settings));
  // Fixes member order and the absence of spaces as well as the values. The client is a fresh
  // UUID: the 4 marks its version, and 8, 9, a or b its variant.
  const std::regex form(
      R"(\{"host":"127\.0\.0\.1","client":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","next_seq":1\})");
  EXPECT_TRUE(std::regex_match(read_file(path), form)) << read_file(path);
  // The first save finds no older file to set aside.
  EXPECT_FALSE(fs::exists(dir / "settings.previous"));
}

TEST(SettingsStore, TheFileIsCreatedWithTheUsualModeBeforeTheUmask) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // The mask is set here so the result does not depend on the environment: 0666 without the bits
  // of 022 gives 0644. A file created as 0600 would fail.
  const mode_t old_mask = ::umask(022);
  auto saved = atomic(path, Settings{"h", "c", 1});
  ::umask(old_mask);
  // Checked only after the mask is restored. The mask belongs to the whole process, and a failed
  // ASSERT would leave the test before the reset.
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
}

TEST(SettingsStore, SavesRotateThroughPrevious) {
  TempDir dir;
  const auto path = dir / "settings.json";
  Settings first{"mac.local", "c", 1};
  Settings second{"mac.local", "c", 2};
  ASSERT_TRUE(atomic(path, first));
  ASSERT_TRUE(atomic(path, second));
  EXPECT_EQ(*load_settings(path), second);
  // Only the absence of the main file opens the way to the previous one, which holds next_seq 1
  // from the first save.
  fs::remove(path);
  EXPECT_EQ(*load_settings(path), first) << "falls back to settings.previous";
}

TEST(SettingsStore, ReadForms) {
  struct Case {
    const char* content;
    bool readable;
  };
  // Members may come in any order and unknown ones are skipped, but a missing or repeated one is
  // damage. An array is read by position: host, client, next_seq. The sequence number must be a
  // whole number that fits 64 unsigned bits: 18446744073709551615 is the largest, one more is
  // refused rather than wrapped, and 7.0 is refused although its value is whole.
  const Case cases[] = {
      {R"({"host":"h","client":"c","next_seq":7})", true},
      {R"({"next_seq":7,"client":"c","host":"h"})", true},
      {R"({"host":"h","client":"c","next_seq":7,"extra":[1]})", true},
      {R"(["h","c",7])", true},
      {R"({"host":"h","client":"c","next_seq":18446744073709551615})", true},
      {R"({"host":"h","client":"c"})", false},
      {R"({"host":"h","host":"h","client":"c","next_seq":7})", false},
      {R"({"host":"h","client":"c","next_seq":-1})", false},
      {R"({"host":"h","client":"c","next_seq":7.0})", false},
      {R"({"host":"h","client":"c","next_seq":18446744073709551616})", false},
      {R"({"host":1,"client":"c","next_seq":7})", false},
      {R"(["h","c"])", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no settings.previous can play a part.
    TempDir dir;
    write_file(dir / "settings.json", c.content);
    auto settings = load_settings(dir / "settings.json");
    EXPECT_EQ(settings.has_value(), c.readable) << c.content;
    if (!c.readable) {
      EXPECT_EQ(settings.error(), settings_damaged) << c.content;
    }
  }
}

TEST(SettingsStore, AnExtraKeyIsGoneAfterTheNextSave) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_file(path, R"({"host":"h","client":"c","next_seq":7,"extra":true})");
  auto settings = load_settings(path);
  ASSERT_TRUE(settings);
  // The loaded settings hold just the three known values, so the extra member has nowhere to
  // survive.
  ASSERT_TRUE(atomic(path, *settings));
  EXPECT_EQ(read_file(path), R"({"host":"h","client":"c","next_seq":7})");
}

TEST(SettingsStore, DamagedFilesAreReportedAndLeftAsTheyAre) {
  TempDir dir;
  const auto path = dir / "settings.json";
  const std::string damaged = "{\"host\":\"h\",\"client\":";
  write_file(path, damaged);
  // A perfectly readable previous file, to show that it does not stand in for a damaged main file.
  write_file(dir / "settings.previous", R"({"host":"h","client":"c","next_seq":1})");
  auto settings = load_settings(path);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Divodovo-instellingen beschadigd; bewaar ze voor herstel");
  EXPECT_EQ(read_file(path), damaged);

  // With the main file gone the damaged previous one is reached. It must be reported, not replaced
  // by defaults.
  fs::remove(path);
  write_file(dir / "settings.previous", damaged);
  settings = load_settings(path);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Divodovo-herstelbestand beschadigd");
  EXPECT_EQ(read_file(dir / "settings.previous"), damaged);
  EXPECT_FALSE(fs::exists(path));
}

TEST(SettingsStore, UnreadableFileSaysWhy) {
  TempDir dir;
  // A folder under the file's name is reported as such, not as damaged settings.
  fs::create_directory(dir / "settings.json");
  auto settings = load_settings(dir / "settings.json");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Er staat een map in de weg");
}

TEST(SettingsStore, APipeOrAnOversizedSparseFileIsDamagedAndNeverWaitedFor) {
  // As previous, the impostor is reached because no main file exists in the new folder.
  for (const bool as_previous : {false, true}) {
    for (const auto impostor : {Impostor::empty_pipe, Impostor::filled_pipe, Impostor::sparse_file}) {
      SCOPED_TRACE(std::string(as_previous ? "previous: " : "main: ") + name(impostor));
      TempDir dir;
      const auto path = dir / "settings.json";
      InPlace placed(impostor, as_previous ? dir / "settings.previous" : path,
                     R"({"host":"h","client":"c","next_seq":1})");
      // Starts as a failure with a text of its own, so a load that never ran cannot pass for the
      // expected refusal.
      Result<Settings> settings = vostel::fail("not run");
      // Opening or reading a pipe can block for as long as no writer does its part, so the load
      // runs against a time limit.
      ASSERT_TRUE(placed.returns_in_time([&] { settings = load_settings(path); }));
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error(), as_previous ? settings_previous_damaged : settings_damaged);
    }
  }
}

TEST(ValidateHost, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> accepted;  // empty for the refusal
  };
  // White space around the name is trimmed, inside it is refused, and a trailing dot is kept. The
  // limit is 253 characters: 253 pass, 254 do not. Ports, IPv6 addresses, underscores and
  // non-ASCII letters are refused.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"  Studio-Mac.local \n", "Studio-Mac.local"},
      {"studio-mac.local.", "studio-mac.local."},
      {"\xc2\xa0mac\xe2\x80\x83", "mac"},
      {std::string(253, 'a'), std::string(253, 'a')},
      {"", {}},
      {"   ", {}},
      {"-mac", {}},
      {"mac..local", {}},
      {"my_mac", {}},
      {"fe80::1", {}},
      {"192.168.1.20:8080", {}},
      {"studio mac", {}},
      {std::string(254, 'a'), {}},
      {"mac\xc3\xa9", {}},
  };
  for (const auto& c : cases) {
    auto host = validate_host(c.text);
    if (c.accepted) {
      ASSERT_TRUE(host) << c.text;
      EXPECT_EQ(*host, *c.accepted);
    } else {
      ASSERT_FALSE(host) << c.text;
      EXPECT_EQ(host.error(), host_refused);
    }
  }
}

}  // namespace
}  // namespace vostel_recorder_core
