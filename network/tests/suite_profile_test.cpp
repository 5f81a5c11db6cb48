/*
 * Checks how a suite profile is read from a folder and which answer comes back when files are
 * absent, malformed, against the rules or unreadable. A typical test writes files into a fresh
 * temporary folder, calls load on it and turns the result into one text with outcome, which is
 * compared with the expected member or message. Many variants are made by editing valid_text, so a
 * refusal can be traced to the one thing that changed. The last two tests go through
 * setlist_profile instead, where environment variables decide which folder is read.
 */
#include "vostel_network/suite_profile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "vostel_testing/environment.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::suite {
namespace {

using vostel::testing::Environment;
using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::TempDir;
using vostel::testing::write_file;

constexpr const char* invalid_record = "Bandidentiteit ongeldig; niets vervangen";
constexpr const char* invalid_user = "De bandtoegang hoort niet bij een geldige vaste gebruiker";

// Tests edit this text by search and replace, so the pieces they look for must stay in it. Femke
// occurs once, which is why replacing the first match is enough.
const std::string valid_text = R"({"version":1,"revision":7,"namespace":"vostel","member":"Femke",)"
                               R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                               R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";

// A read has three endings: an error, success without a profile, and success with one. The error
// must be tested first, because only a successful read may be dereferenced to see whether it holds
// a profile.
std::string outcome(const Read& read) {
  if (!read) return read.error();
  if (!*read) return "no profile";
  return "member " + (*read)->member;
}

TEST(SuiteProfileTest, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t revision;
    bool has_revision;
  };
  // The cases also cover accepted spellings of the ids: capitals in the second, and in the array
  // one id without hyphens and one in braces. A missing revision reads as 0 with has_revision
  // false, which keeps it apart from a written 0. The array's 9007199254740991 is 2^53 - 1, the
  // largest revision accepted; 2^53 is refused further down.
  const Case cases[] = {
      {"object", valid_text, 7, true},
      {"object without revision",
       R"({"device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","member":"Femke","namespace":"vostel",)"
       R"("installation_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","version":1})",
       0, false},
      {"array",
       R"([1,9007199254740991,"vostel","Femke","0f8fad5bd9cb469fa16570867728950e",)"
       R"("{7c9e6679-7425-40de-944b-e07fc1f90ae7}"])",
       9007199254740991u, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "suite-profile.json", c.text);
    auto read = load(dir.path());
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful read.
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    ASSERT_TRUE(*read) << c.name;
    // One star opens the result and the other the profile inside it; both were asserted just
    // above. The reference points into read, which has to stay alive while it is used.
    const Profile& profile = **read;
    EXPECT_EQ(profile.version, 1) << c.name;
    EXPECT_EQ(profile.revision, c.revision) << c.name;
    EXPECT_EQ(profile.has_revision, c.has_revision) << c.name;
    EXPECT_EQ(profile.namespace_name, "vostel") << c.name;
    EXPECT_EQ(profile.member, "Femke") << c.name;
  }
}

TEST(SuiteProfileTest, EveryMemberOfTheBandIsAccepted) {
  for (const char* member : {"Anne", "Bas", "Daan", "Femke", "Joris"}) {
    TempDir dir;
    std::string text = valid_text;
    // The 5 counts the replaced Femke, not the new name: for Bas, five characters go out and three
    // come in.
    text.replace(text.find("Femke"), 5, member);
    write_file(dir / "suite-profile.json", text);
    EXPECT_EQ(outcome(load(dir.path())), std::string("member ") + member);
  }
}

TEST(SuiteProfileTest, RefusesRecordsThatAreNotAProfile) {
  // The closing brace is left off, so a case can put its own keys in front and add the brace
  // itself. Both ids are valid, so they are not what gets a record refused.
  const std::string ids = R"("installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                          R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7")";
  struct Case {
    const char* name;
    std::string text;
  };
  // These records have the wrong shape or a value of the wrong type or range, which gives
  // invalid_record. Version 256 belongs here, while version 2 in the next test gets invalid_user.
  // A fraction such as 1.0 does not pass for version 1, an explicit null revision is not the same
  // as an absent one, and 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"extra key", R"({"comment":"x","version":1,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"key twice", R"({"version":1,"version":1,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"member missing", R"({"version":1,"namespace":"vostel",)" + ids + "}"},
      {"version 256", R"({"version":256,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"version as text", R"({"version":"1","namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"version as fraction", R"({"version":1.0,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"negative revision",
       R"({"version":1,"revision":-1,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"revision beyond 64 bits",
       R"({"version":1,"revision":18446744073709551616,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"null revision", R"({"version":1,"revision":null,"namespace":"vostel","member":"Anne",)" + ids + "}"},
      {"member as number", R"({"version":1,"namespace":"vostel","member":5,)" + ids + "}"},
      {"array of five", R"([1,"vostel","Anne","0f8fad5b-d9cb-469f-a165-70867728950e","x"])"},
      {"array of seven", R"([1,0,"vostel","Anne","a","b","c"])"},
      {"null", "null"},
      {"not JSON", "{"},
      {"trailing content", valid_text + "{}"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "suite-profile.json", c.text);
    EXPECT_EQ(outcome(load(dir.path())), invalid_record) << c.name;
  }
}

// Here the text still has the shape of a profile and a single value breaks a rule, so the answer
// is invalid_user instead of invalid_record.
TEST(SuiteProfileTest, RefusesAProfileThatBreaksARule) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"version 2", R"("version":1)", R"("version":2)"},
      {"version 0", R"("version":1)", R"("version":0)"},
      {"revision 2^53", R"("revision":7)", R"("revision":9007199254740992)"},
      {"namespace in capitals", R"("vostel")", R"("VOSTEL")"},
      {"member in lower case", R"("Femke")", R"("femke")"},
      {"member with a trailing space", R"("Femke")", R"("Femke ")"},
      {"unknown member", R"("Femke")", R"("Sanne")"},
      {"device id not a UUID", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae"},
      {"empty installation id", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string text = valid_text;
    // c.from must occur in valid_text: otherwise find returns npos and replace throws
    // std::out_of_range.
    text.replace(text.find(c.from), c.from.size(), c.to);
    write_file(dir / "suite-profile.json", text);
    EXPECT_EQ(outcome(load(dir.path())), invalid_user) << c.name;
  }
}

TEST(SuiteProfileTest, TheSizeLimitIsFourThousandNinetySixBytes) {
  for (const std::size_t size : {max_profile_size, max_profile_size + 1}) {
    TempDir dir;
    std::string text = valid_text;
    // Spaces after the closing brace leave the JSON valid, so length alone separates the two runs:
    // at max_profile_size the profile is read, one byte more is refused. The subtraction is
    // unsigned and relies on valid_text being shorter than the limit.
    text.append(size - text.size(), ' ');
    write_file(dir / "suite-profile.json", text);
    EXPECT_EQ(outcome(load(dir.path())), size == max_profile_size ? "member Femke" : invalid_record) << size;
  }
}

TEST(SuiteProfileTest, FallsBackToThePreviousCopyOnlyWhenTheMainFileIsMissing) {
  std::string previous_text = valid_text;
  // The previous copy names another member, so the outcome shows which of the two files was read.
  previous_text.replace(previous_text.find("Femke"), 5, "Joris");
  enum class File { missing, valid, damaged, folder };
  struct Case {
    const char* name;
    File main;
    File previous;
    std::string expected;
  };
  // A main file that exists but is damaged or unreadable ends the read with its own error, even
  // with a valid previous copy beside it. Unreadable files get a different message for each of the
  // two places, while damaged ones share invalid_record.
  const Case cases[] = {
      {"neither file", File::missing, File::missing, "no profile"},
      {"only the previous copy", File::missing, File::valid, "member Joris"},
      {"both", File::valid, File::valid, "member Femke"},
      {"damaged main file", File::damaged, File::valid, invalid_record},
      {"damaged previous copy", File::missing, File::damaged, invalid_record},
      {"unreadable main file", File::folder, File::valid,
       "Bestaande bandidentiteit niet leesbaar; niets vervangen"},
      {"unreadable previous copy", File::missing, File::folder, "Vorige bandidentiteit niet leesbaar"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // For File::missing none of the conditions holds, so nothing is written and the name stays
    // absent.
    const auto place = [&](File file, const char* name, const std::string& text) {
      if (file == File::valid) write_file(dir / name, text);
      if (file == File::damaged) write_file(dir / name, "{\"version\":");
      // A folder in the file's place cannot be read, also not by root.
      if (file == File::folder) std::filesystem::create_directory(dir / name);
    };
    place(c.main, "suite-profile.json", valid_text);
    place(c.previous, "suite-profile.previous", previous_text);
    EXPECT_EQ(outcome(load(dir.path())), c.expected) << c.name;
  }
}

TEST(SuiteProfileTest, APipeOrAnOversizedSparseFileIsAnInvalidRecordAndNeverWaitedFor) {
  // Only one of the two names is placed in each run. For the previous copy the main file is
  // therefore missing, which is what makes load go on to it.
  for (const char* file : {"suite-profile.json", "suite-profile.previous"}) {
    for (const auto impostor : {Impostor::empty_pipe, Impostor::filled_pipe, Impostor::sparse_file}) {
      SCOPED_TRACE(std::string(file) + ": " + name(impostor));
      TempDir dir;
      InPlace placed(impostor, dir / file, valid_text);
      std::string seen;
      // ASSERT_TRUE leaves the test when the call does not return in time, so seen is compared
      // only after load has finished.
      ASSERT_TRUE(placed.returns_in_time([&] { seen = outcome(load(dir.path())); }));
      EXPECT_EQ(seen, invalid_record);
    }
  }
}

TEST(SuiteProfileTest, AMissingFolderHoldsNoProfile) {
  TempDir dir;
  // A folder that does not exist counts as one without files and is not an error.
  EXPECT_EQ(outcome(load(dir / "not-there")), "no profile");
}

// The two folders hold different members, so the outcome tells which one was used. GoogleTest
// builds a new fixture object for each test, so both folders are new every time.
class SetlistProfileTest : public ::testing::Test {
 protected:
  // A home folder whose installed setlist app holds Anne's profile, and a fixture folder with Femke's.
  TempDir home;
  TempDir fixture;
  void SetUp() override {
    const auto installed = home / "Library/Application Support/nl.vostel.setlist";
    std::filesystem::create_directories(installed);
    std::string anne = valid_text;
    anne.replace(anne.find("Femke"), 5, "Anne");
    write_file(installed / "suite-profile.json", anne);
    write_file(fixture / "suite-profile.json", valid_text);
  }
};

TEST_F(SetlistProfileTest, FindsTheFolderByTheEnvironment) {
  using Values = std::optional<std::string>;
  // Stands for a variable that is not set, which differs from one set to the empty string: an
  // empty KORVANE_NATIVE_DATA below still counts as a test set-up.
  const Values unset;
  const std::string test_environment = "Eigen testomgeving: geen geïnstalleerde Dovedovo-gegevens lezen";
  struct Case {
    const char* name;
    Values show, korvane, recorder, development, home_folder;
    std::string expected;
  };
  // A set VOSTEL_SHOW_DATA wins over the other apps' variables, and when its folder has no files
  // the answer is no profile, without turning to the installed app. When it is unset, any one of
  // the other three variables stops the read before Anne's installed profile is returned.
  const Case cases[] = {
      {"fixture folder", fixture.path(), unset, unset, unset, home.path(), "member Femke"},
      {"fixture folder beside another app's folder", fixture.path(), "x", "y", "z", home.path(),
       "member Femke"},
      {"installed app", unset, unset, unset, unset, home.path(), "member Anne"},
      {"the setlist folder set to a folder without files", home.path(), unset, unset, unset, home.path(),
       "no profile"},
      {"Korvane's test set-up", unset, "", unset, unset, home.path(), test_environment},
      {"the recorder's test set-up", unset, unset, fixture.path(), unset, home.path(), test_environment},
      {"the development marker", unset, unset, unset, "http://127.0.0.1:1", home.path(), test_environment},
      {"no home folder", unset, unset, unset, unset, unset, "Lokale appopslag niet beschikbaar"},
  };
  for (const auto& c : cases) {
    // All five variables are named in every case, so a value inherited from the surrounding
    // process cannot change the outcome.
    Environment environment{{"VOSTEL_SHOW_DATA", c.show},
                            {"KORVANE_NATIVE_DATA", c.korvane},
                            {"VOSTEL_RECORDER_DATA", c.recorder},
                            {"VOSTEL_OXLI_DEV_ORIGIN", c.development},
                            {"HOME", c.home_folder}};
    EXPECT_EQ(outcome(setlist_profile()), c.expected) << c.name;
  }
}

TEST_F(SetlistProfileTest, AnEmptySetlistFolderVariableMeansTheWorkingFolder) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(fixture.path());
  Environment environment{{"VOSTEL_SHOW_DATA", ""}, {"HOME", home.path()}};
  const auto read = setlist_profile();
  // The working folder belongs to the whole process. It is put back as soon as the read is done,
  // so later tests do not start in this test's folder.
  std::filesystem::current_path(before);
  EXPECT_EQ(outcome(read), "member Femke");
}

}  // namespace
}  // namespace vostel_network::suite
