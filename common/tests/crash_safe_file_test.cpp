#include "vostel/crash_safe_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "vostel_testing/temp_dir.hpp"

namespace vostel::files {
namespace {

using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(CrashSafeSave, KeepsOnePreviousGeneration) {
  TempDir dir;
  const auto main = dir / "thing.json";
  ASSERT_TRUE(save(main, "one", Flush::full, 0666));
  EXPECT_EQ(read_file(main), "one");
  EXPECT_FALSE(fs::exists(dir / "thing.previous"));

  ASSERT_TRUE(save(main, "two", Flush::full, 0666));
  EXPECT_EQ(read_file(main), "two");
  EXPECT_EQ(read_file(dir / "thing.previous"), "one");

  ASSERT_TRUE(save(main, "three", Flush::none, 0666));
  EXPECT_EQ(read_file(main), "three");
  EXPECT_EQ(read_file(dir / "thing.previous"), "two");
  EXPECT_FALSE(fs::exists(dir / "thing.tmp"));
}

TEST(CrashSafeSave, SecretFilesAreNeverWiderThanAsked) {
  TempDir dir;
  const auto main = dir / "secret.json";
  write_file(dir / "secret.tmp", "left behind by a failed save");
  ASSERT_EQ(::chmod((dir / "secret.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save(main, "{}", Flush::full, 0600));
  EXPECT_EQ(mode_of(main), 0600u);
  ASSERT_EQ(::chmod(main.c_str(), 0644), 0);  // as a pairing made elsewhere might leave it
  ASSERT_TRUE(save(main, "{}", Flush::full, 0600));
  EXPECT_EQ(mode_of(main), 0600u);
  EXPECT_EQ(mode_of(dir / "secret.previous"), 0600u);
}

TEST(CrashSafeSave, FailureLeavesTheMainFileAlone) {
  TempDir dir;
  const auto main = dir / "thing.json";
  ASSERT_TRUE(save(main, "good", Flush::full, 0666));
  fs::create_directory(dir / "thing.tmp");  // the temporary file cannot be opened
  auto result = save(main, "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_EQ(read_file(main), "good");
}

TEST(CrashSafeSave, AFailureSaysHowFarTheSaveGot) {
  struct Case {
    const char* blocker;  // a non-empty folder in place of this sibling
    Stage stage;
  };
  const Case cases[] = {{"tmp", Stage::write}, {"previous", Stage::set_aside}};
  for (const auto& c : cases) {
    TempDir dir;
    const auto main = dir / "thing.json";
    ASSERT_TRUE(save(main, "good", Flush::none, 0666));
    fs::create_directory(sibling(main, c.blocker));
    write_file(sibling(main, c.blocker) / "inside", "x");
    auto result = save_in_stages(main, "new", Flush::none, 0666);
    ASSERT_FALSE(result) << c.blocker;
    EXPECT_EQ(result.error().stage, c.stage) << c.blocker;
    EXPECT_EQ(result.error().message, "Is a directory") << c.blocker;
    EXPECT_EQ(read_file(main), "good") << c.blocker;
  }
}

TEST(CrashSafeLoad, FallsBackToPreviousOnlyWhenMainIsMissing) {
  TempDir dir;
  const auto main = dir / "thing.json";
  auto nothing = load(main);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  write_file(dir / "thing.previous", "old");
  auto previous = load(main);
  ASSERT_TRUE(previous && previous->has_value());
  EXPECT_EQ((*previous)->content, "old");
  EXPECT_TRUE((*previous)->from_previous);

  write_file(main, "");
  auto current = load(main);
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ((*current)->content, "");
  EXPECT_FALSE((*current)->from_previous);
}

TEST(CrashSafeLoad, UnreadableMainGivesTheSystemText) {
  TempDir dir;
  fs::create_directory(dir / "thing.json");
  write_file(dir / "thing.previous", "old");
  auto result = load(dir / "thing.json");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
}

TEST(ReadAtMost, StopsAtTheLimit) {
  TempDir dir;
  const std::string content(20'000, 'x');
  write_file(dir / "big", content);
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{3}, std::size_t{8193}, std::size_t{20'000}, std::size_t{20'001}}) {
    auto read = read_at_most(dir / "big", limit);
    ASSERT_TRUE(read) << limit;
    EXPECT_EQ(*read, content.substr(0, limit)) << limit;
  }
  auto missing = read_at_most(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace vostel::files
