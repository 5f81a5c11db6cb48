#include "vostel/crash_safe_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace vostel::files
