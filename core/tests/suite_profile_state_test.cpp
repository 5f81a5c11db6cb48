/*
 * Starts a whole recorder on prepared folders and checks the suite profile and its message in the
 * recorder's state. The environment has to name the folder before the recorder starts. The table
 * covers which of two files is read and what a bad one shows; the later tests cover a changed
 * file, the interval and closing. A first reading that finds nothing looks the same as no reading,
 * so such a case waits for the reader's thread instead of the state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "recorder_fixture.hpp"
#include "vostel_testing/environment.hpp"

// The band's suite profile as the page sees it, through the recorder's state.
namespace vostel_recorder_core {
namespace {

using namespace testing;
using vostel::testing::write_file;

const std::string ids = R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                        R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7")";
// Must stay below ids, which it uses: globals in one source file are initialised in the order
// written. The same holds for the strings and the table further down.
const std::string femke = R"({"version":1,"revision":3,"namespace":"vostel","member":"Femke",)" + ids + "}";

std::size_t reader_threads() {
  return vostel::testing::threads_named("vostel-suite-pr");  // the first 15 bytes of "vostel-suite-profile"
}

class SuiteProfileStateTest : public RecorderTest {
 protected:
  TempDir show;

  void SetUp() override {
    set("VOSTEL_SHOW_DATA", show.path().string());
    for (const char* name : {"KORVANE_NATIVE_DATA", "VOSTEL_RECORDER_DATA", "VOSTEL_OXLI_DEV_ORIGIN"})
      set(name, {});
  }

  // The reader is never joined: it must be gone before the environment it reads is put back.
  void TearDown() override {
    RecorderTest::TearDown();
    EXPECT_TRUE(eventually([] { return reader_threads() == 0; })) << "the suite-profile reader did not end";
    environment_.restore();
  }

  void set(const char* name, const vostel::testing::Environment::Value& value) {
    environment_.set(name, value);
  }

  std::pair<std::string, std::string> profile_shown() const {
    const Json s = state();
    return {s["suite_profile"].dump(), s["suite_profile_error"].get<std::string>()};
  }

  // The first reading happens on the reader's own thread, shortly after start.
  std::pair<std::string, std::string> first_reading() {
    EXPECT_TRUE(eventually([&] { return reader_threads() == 1; }));
    // True once a profile or a message shows; a reading that found no profile gives neither and
    // would run into the time limit.
    const auto read = [](const Json& s) {
      return !s["suite_profile"].is_null() || s["suite_profile_error"] != "";
    };
    EXPECT_TRUE(state_becomes(read, 1s)) << "no reading shown, or the reading found no profile";
    return profile_shown();
  }

 private:
  vostel::testing::Environment environment_;
};

const std::string femke_shown = R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
                                R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                R"("member":"Femke","namespace":"vostel","revision":3,"version":1})";
// Trailing spaces are valid JSON white space, so this is still Femke's profile and only the size
// differs. The table below expects 4096 bytes to be read and one more to be refused.
const std::string exactly_4096 = femke + std::string(4096 - femke.size(), ' ');

// What the setlist app's folder holds, and what the state then shows.
struct Folder {
  const char* name;
  std::optional<std::string> main;  // absent: no file
  std::optional<std::string> previous;
  // Puts a folder where the main file belongs, so it cannot be read as a file; main stays absent
  // in such a row, as both would claim the same path.
  bool main_is_a_folder = false;
  std::string shown;
  std::string error;
};

// The previous copy is used only when the main file is absent: beside a main file with an extra
// key, or an unreadable one, a valid previous copy changes nothing. The extra key is added by
// writing a new start before femke.substr(1), which is femke without its opening brace. Version 2
// has the right keys but fails a rule, and so gets a message of its own.
const Folder folders[] = {
    {"with_revision", femke, std::nullopt, false, femke_shown, ""},
    {"without_revision", R"({"version":1,"namespace":"vostel","member":"Bas",)" + ids + "}", std::nullopt,
     false,
     R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
     R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
     R"("member":"Bas","namespace":"vostel","version":1})",
     ""},
    {"only_the_previous_copy", std::nullopt, femke, false, femke_shown, ""},
    {"exactly_4096_bytes", exactly_4096, std::nullopt, false, femke_shown, ""},
    {"4097_bytes", exactly_4096 + " ", std::nullopt, false, "null",
     "Bandidentiteit ongeldig; niets vervangen"},
    {"an_extra_key", R"({"comment":"x",)" + femke.substr(1), femke, false, "null",
     "Bandidentiteit ongeldig; niets vervangen"},
    {"a_failed_rule", R"({"version":2,"namespace":"vostel","member":"Femke",)" + ids + "}", std::nullopt,
     false, "null", "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
    {"an_unreadable_main_file", std::nullopt, femke, true, "null",
     "Bestaande bandidentiteit niet leesbaar; niets vervangen"},
};

// googletest finds this function by argument lookup and prints the row's name in place of its raw
// contents.
void PrintTo(const Folder& folder, std::ostream* out) {
  *out << folder.name;
}

class SuiteProfileFolderTest : public SuiteProfileStateTest, public ::testing::WithParamInterface<Folder> {};

TEST_P(SuiteProfileFolderTest, ShowsTheProfileOrWhyItCouldNotBeRead) {
  const Folder& folder = GetParam();
  if (folder.main) write_file(show / "suite-profile.json", *folder.main);
  if (folder.main_is_a_folder) std::filesystem::create_directory(show / "suite-profile.json");
  if (folder.previous) write_file(show / "suite-profile.previous", *folder.previous);
  start();
  EXPECT_EQ(first_reading(), std::make_pair(folder.shown, folder.error));
}

// googletest builds test names from these, so row names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, SuiteProfileFolderTest, ::testing::ValuesIn(folders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SuiteProfileStateTest, NeitherFileShowsNoProfileAndNoMessage) {
  start();
  ASSERT_TRUE(eventually([] { return reader_threads() == 1; }));
  // The same as before the first reading: the core tests show a reading of "no profile" clearing a message.
  EXPECT_EQ(profile_shown(), std::make_pair(std::string("null"), std::string()));
}

TEST_F(SuiteProfileStateTest, ATestSetUpNeverReadsTheInstalledSetlistApp) {
  TempDir home;
  const auto installed = home / "Library/Application Support/nl.vostel.setlist";
  std::filesystem::create_directories(installed);
  // A valid profile in the installed app's place under the temporary HOME: were it read, Femke
  // would show. With VOSTEL_RECORDER_DATA set and no show folder given, a message is expected
  // instead.
  write_file(installed / "suite-profile.json", femke);
  set("HOME", home.path().string());
  set("VOSTEL_SHOW_DATA", {});
  set("VOSTEL_RECORDER_DATA", dir.path().string());
  start();
  EXPECT_EQ(first_reading(),
            std::make_pair(std::string("null"),
                           std::string("Eigen testomgeving: geen geïnstalleerde Dovedovo-gegevens lezen")));
}

TEST_F(SuiteProfileStateTest, AChangedProfileShowsAtTheNextReading) {
  write_file(show / "suite-profile.json", "{}");
  RecorderOptions options = link();
  options.suite_profile_interval = 600ms;  // a twentieth of the real interval
  start(options);
  ASSERT_EQ(first_reading().second, "Bandidentiteit ongeldig; niets vervangen");
  // Taken a little after the reading itself, so the wait measured from here comes out shorter than
  // the 600 ms interval; the bound of 450 ms leaves 150 ms for that delay.
  const auto first_seen = std::chrono::steady_clock::now();
  write_file(show / "suite-profile.json", femke);
  ASSERT_TRUE(state_becomes([](const Json& s) { return s["suite_profile_error"] == ""; }, 3s));
  EXPECT_EQ(state()["suite_profile"]["member"], "Femke");
  const auto waited = std::chrono::steady_clock::now() - first_seen;
  EXPECT_GT(waited, 450ms) << "read again too early";
}

TEST_F(SuiteProfileStateTest, AfterCloseAChangedProfileIsNotRead) {
  RecorderOptions options = link();
  options.suite_profile_interval = 200ms;
  start(options);
  ASSERT_TRUE(eventually([] { return reader_threads() == 1; }));
  recorder->close();
  write_file(show / "suite-profile.json", femke);
  std::this_thread::sleep_for(600ms);  // three intervals
  // A closed recorder answers state with this error, so the profile can no longer be looked up;
  // the missing thread is what shows that nothing reads the file any more.
  EXPECT_EQ(recorder->api("state", Json::object()).error(), "Divodovo sluit af");
  EXPECT_EQ(reader_threads(), 0u);
}

TEST_F(SuiteProfileStateTest, AfterCloseTheReaderEndsAndReadsNoMore) {
  start();
  ASSERT_TRUE(eventually([] { return reader_threads() == 1; }));
  const auto closed_at = std::chrono::steady_clock::now();
  recorder->close();
  ASSERT_TRUE(eventually([] { return reader_threads() == 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1500ms) << "ends within about a second";
}

}  // namespace
}  // namespace vostel_recorder_core
