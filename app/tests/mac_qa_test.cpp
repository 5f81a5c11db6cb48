/*
 * Checks when the QA mode counts as active and what its report writes. The fixture builds one
 * folder layout with matching environment variables in which mac_qa::directory() finds a folder;
 * the tests then change variables or files and look at the answer. qa_report() depends on the same
 * variables, so it refuses once they no longer lead to a QA folder. Environment puts the variables
 * back, because they belong to the whole process and the next test would see them.
 */
#include "mac_qa/mac_qa.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "vostel_testing/temp_dir.hpp"

namespace {

using namespace vostel_recorder_app_lib;
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts them back afterwards.
class Environment {
 public:
  // Only the first call for a name saves the old value: after A is set to B and then to C, the
  // destructor still goes back to A. nullopt clears the variable, which is not the same as setting
  // it to an empty text.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class QaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base = home.path() / "Documents/VOSTEL-build/qa";
    fs::create_directories(base / "run/one/data");
    fs::create_directories(home.path() / "Documents/VOSTEL-build/qa-other/data");
    fs::create_directories(home.path() / "elsewhere");
    env.set("HOME", home.path().string());
    env.set("VOSTEL_QA_DIR", (base / "run/one").string());
    env.set("VOSTEL_RECORDER_DATA", (base / "run/one/data").string());
    // Cleared because a data folder inherited from the shell could make a case active that should
    // not be.
    env.set("VOSTEL_SHOW_DATA", std::nullopt);
    env.set("KORVANE_NATIVE_DATA", std::nullopt);
  }
  vostel::testing::TempDir home;
  fs::path base;
  Environment env;
};

TEST_F(QaFolder, ActivationRule) {
  // directory() answers with links resolved, so the expected path is resolved too; the case
  // through a symbolic link has to give this same folder.
  const fs::path folder = fs::canonical(base / "run/one");
  fs::create_symlink(base / "run/one", home.path() / "link");
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> vars;
    bool active;
  };
  const auto at = [&](const fs::path& p) { return std::optional<std::string>(p.string()); };
  // The vars lie over the values from SetUp, so an empty map is the plain good layout. The QA
  // folder has to lie below the base, not be the base, and one of the data folders has to exist at
  // or inside the QA folder.
  const std::vector<Case> cases = {
      {"two levels below with data inside", {}, true},
      {"the base itself", {{"VOSTEL_QA_DIR", at(base)}}, false},
      {"the base with a trailing dot", {{"VOSTEL_QA_DIR", at(base / ".")}}, false},
      {"through a symbolic link", {{"VOSTEL_QA_DIR", at(home.path() / "link")}}, true},
      {"a sibling whose name begins like the base",
       {{"VOSTEL_QA_DIR", at(home.path() / "Documents/VOSTEL-build/qa-other")},
        {"VOSTEL_RECORDER_DATA", at(home.path() / "Documents/VOSTEL-build/qa-other/data")}},
       false},
      {"data folder is the QA folder", {{"VOSTEL_RECORDER_DATA", at(base / "run/one")}}, true},
      {"data folder that does not exist", {{"VOSTEL_RECORDER_DATA", at(base / "run/one/missing")}}, false},
      {"data folder elsewhere", {{"VOSTEL_RECORDER_DATA", at(home.path() / "elsewhere")}}, false},
      {"only the show data inside",
       {{"VOSTEL_RECORDER_DATA", at(home.path() / "elsewhere")},
        {"VOSTEL_SHOW_DATA", at(base / "run/one/data")}},
       true},
      {"only the mixing app's data inside",
       {{"VOSTEL_RECORDER_DATA", std::nullopt}, {"KORVANE_NATIVE_DATA", at(base / "run/one/data")}},
       true},
      {"no data folder", {{"VOSTEL_RECORDER_DATA", std::nullopt}}, false},
      {"no QA folder", {{"VOSTEL_QA_DIR", std::nullopt}}, false},
      {"QA folder missing", {{"VOSTEL_QA_DIR", at(base / "run/two")}}, false},
      {"no HOME", {{"HOME", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    // Ends with each round and restores the fixture's values, so that no case inherits the
    // variables of the one before.
    Environment local;
    for (const auto& [name, value] : c.vars) local.set(name.c_str(), value);
    const auto found = mac_qa::directory();
    EXPECT_EQ(found.has_value(), c.active) << c.name;
    if (found) {
      EXPECT_EQ(*found, folder) << c.name;
    }
  }
}

TEST(QaBaseFolder, IsHomeAsGivenFollowedByTheQaPath) {
  // A slash at the end of HOME is not doubled, and an empty HOME gives a relative path.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"", "Documents/VOSTEL-build/qa"},
      {"/home/band", "/home/band/Documents/VOSTEL-build/qa"},
      {"/home/band/", "/home/band/Documents/VOSTEL-build/qa"},
      {"relative", "relative/Documents/VOSTEL-build/qa"},
      {"/", "/Documents/VOSTEL-build/qa"},
  };
  for (const auto& [home, expected] : cases) {
    EXPECT_EQ(mac_qa::base_folder(home), expected) << '"' << home << '"';
  }
}

// An empty HOME finds the base relative to the working folder, not at the root.
TEST_F(QaFolder, AnEmptyHomeLooksBelowTheWorkingFolder) {
  const fs::path before = fs::current_path();
  env.set("HOME", "");
  fs::current_path(home.path());
  const auto found = mac_qa::directory();
  // Put back before the first ASSERT, which could leave the test with the whole process still in
  // the temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, fs::canonical(base / "run/one"));
}

TEST_F(QaFolder, ReportStoresCompactSortedJsonUpToFourMebibytes) {
  const fs::path folder = base / "run/one";
  ASSERT_EQ(mac_qa::qa_report({{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}), shell::Json(nullptr));
  EXPECT_EQ(vostel::testing::read_file(folder / "result.json"), R"({"a":{"c":null,"d":true},"b":1})");
  EXPECT_FALSE(fs::exists(folder / "result.next"));

  // A JSON string of n characters is n + 2 bytes of compact JSON.
  const std::string exact(mac_qa::max_result_bytes - 2, 'x');
  ASSERT_EQ(mac_qa::qa_report(exact), shell::Json(nullptr));
  EXPECT_EQ(fs::file_size(folder / "result.json"), mac_qa::max_result_bytes);
  // One character more makes max_result_bytes + 1 bytes; the refusal leaves the stored report in
  // place.
  EXPECT_EQ(mac_qa::qa_report(exact + "y"),
            vostel::Result<shell::Json>(std::unexpected("Testresultaat te groot")));
  EXPECT_EQ(fs::file_size(folder / "result.json"), mac_qa::max_result_bytes);

  env.set("HOME", std::nullopt);
  EXPECT_EQ(mac_qa::qa_report(1), vostel::Result<shell::Json>(std::unexpected("GUI-test niet actief")));
}

TEST_F(QaFolder, ReportFailsWithTheSystemsTextWhenItCannotWrite) {
  // A folder that is not empty cannot be replaced by a file, so the step from result.next to
  // result.json fails after result.next has been written. Either of the two errors below may come
  // from the system.
  fs::create_directory(base / "run/one/result.json");
  fs::create_directory(base / "run/one/result.json/keep");
  const auto answer = mac_qa::qa_report(1);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error() == vostel::system_message(EISDIR) ||
              answer.error() == vostel::system_message(ENOTEMPTY))
      << answer.error();
  EXPECT_TRUE(fs::exists(base / "run/one/result.next"));
}

}  // namespace
