/*
 * Tests saving, loading and capped reading of files against a real file system, including the
 * state left on disk when a step fails. A save goes through NAME.tmp, moves the old file to
 * NAME.previous and then puts the new one in place, so the tests look at all three names
 * afterwards. On Linux an fsync defined here stands before the library's and records or fails
 * flushes through globals that FlushLog sets and clears. Failures that need a special disk run
 * through helpers and are skipped where such a disk cannot be had.
 */
#include "vostel/crash_safe_file.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vostel_testing/full_disk.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

#if defined(__linux__)  // on macOS the flushes are fcntl calls
namespace {

// What an fsync of this test program met, while a test watches a save.
struct Flushed {
  // Tells a flush of the containing folder from one of the file.
  bool folder;
  ino_t inode;
  bool renamed;  // NAME.tmp was gone: the renames had happened
};
// Null means that nobody is watching, and fsync then goes straight to the real call.
std::vector<Flushed>* flushes = nullptr;
std::filesystem::path watched_tmp;
// Makes each watched flush of a folder fail with EIO, while files still flush.
bool fail_folder_flush = false;
int fail_file_flush = 0;  // the error a flush of NAME.tmp meets, when set

}  // namespace

// Linked ahead of the C library's, so the tests see every flush a save makes without a hook in the
// helper itself.
extern "C" int fsync(int fd) {
  // The descriptor has no name, so fstat supplies the kind and inode to tell flushes apart. The
  // flush is recorded before it may be failed, so a refused one shows up in the log too.
  struct stat info {};
  if (flushes != nullptr && ::fstat(fd, &info) == 0) {
    // Whether NAME.tmp still exists at this moment places the flush before or after the renames.
    flushes->push_back({S_ISDIR(info.st_mode), info.st_ino, !std::filesystem::exists(watched_tmp)});
    if (fail_folder_flush && S_ISDIR(info.st_mode)) {
      errno = EIO;
      return -1;
    }
    if (fail_file_flush != 0 && !S_ISDIR(info.st_mode)) {
      errno = fail_file_flush;
      return -1;
    }
  }
  using Fsync = int (*)(int);
  // RTLD_NEXT skips this definition and finds the following one; a plain call to fsync would
  // recurse. The lookup happens once.
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
#endif

namespace vostel::files {
namespace {

using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace fs = std::filesystem;

#if defined(__linux__)
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

// Watches the fsync calls of the saves a test makes while it lives.
class FlushLog {
 public:
  // Saves made before this point are not recorded. The globals hold one log at a time, so two must
  // not overlap in a test.
  explicit FlushLog(const fs::path& main) {
    watched_tmp = sibling(main, "tmp");
    flushes = &seen;
  }
  // fsync writes to this object's vector through a pointer, and a copy's destructor would end the
  // watch early.
  FlushLog(const FlushLog&) = delete;
  FlushLog& operator=(const FlushLog&) = delete;
  // Clears the failure switches as well, so a test that stops at a failed ASSERT does not break
  // the flushes of the next one.
  ~FlushLog() {
    flushes = nullptr;
    fail_folder_flush = false;
    fail_file_flush = 0;
  }
  std::vector<Flushed> seen;
};
#endif

// Keeps only the permission bits, without the file type.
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
  // The first save has nothing to set aside.
  EXPECT_FALSE(fs::exists(dir / "thing.previous"));

  ASSERT_TRUE(save(main, "two", Flush::full, 0666));
  EXPECT_EQ(read_file(main), "two");
  EXPECT_EQ(read_file(dir / "thing.previous"), "one");

  // A third save shows that the older copy is replaced: "one" is gone and "two" takes its place.
  // Skipping the flush changes nothing about the renames.
  ASSERT_TRUE(save(main, "three", Flush::none, 0666));
  EXPECT_EQ(read_file(main), "three");
  EXPECT_EQ(read_file(dir / "thing.previous"), "two");
  EXPECT_FALSE(fs::exists(dir / "thing.tmp"));
}

TEST(CrashSafeSave, SecretFilesAreNeverWiderThanAsked) {
  TempDir dir;
  const auto main = dir / "secret.json";
  // A leftover temporary file with wider rights must not pass its 0644 on to the new secret.
  write_file(dir / "secret.tmp", "left behind by a failed save");
  ASSERT_EQ(::chmod((dir / "secret.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save(main, "{}", Flush::full, 0600));
  EXPECT_EQ(mode_of(main), 0600u);
  ASSERT_EQ(::chmod(main.c_str(), 0644), 0);  // as a pairing made elsewhere might leave it
  ASSERT_TRUE(save(main, "{}", Flush::full, 0600));
  EXPECT_EQ(mode_of(main), 0600u);
  // The file set aside was 0644 a moment ago, so the save has to narrow the old copy as well as
  // the new file.
  EXPECT_EQ(mode_of(dir / "secret.previous"), 0600u);
}

TEST(CrashSafeSave, FailureLeavesTheMainFileAlone) {
  TempDir dir;
  const auto main = dir / "thing.json";
  ASSERT_TRUE(save(main, "good", Flush::full, 0666));
  // The folder is empty and could be removed, yet the save must leave it and report it.
  fs::create_directory(dir / "thing.tmp");  // the temporary file cannot be opened
  auto result = save(main, "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Er staat een map in de weg");
  EXPECT_EQ(read_file(main), "good");
  EXPECT_TRUE(fs::is_directory(dir / "thing.tmp"));  // not the save's own file: left as it was
}

TEST(CrashSafeSave, AFailureSaysHowFarTheSaveGot) {
  struct Case {
    const char* blocker;  // a non-empty folder in place of this sibling
    Stage stage;
  };
  const Case cases[] = {{"tmp", Stage::write}, {"previous", Stage::set_aside}};
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one blocker from affecting the next.
    TempDir dir;
    const auto main = dir / "thing.json";
    ASSERT_TRUE(save(main, "good", Flush::none, 0666));
    fs::create_directory(sibling(main, c.blocker));
    // Content inside the folder means that it cannot simply be removed or replaced by a rename.
    write_file(sibling(main, c.blocker) / "inside", "x");
    auto result = save_in_stages(main, "new", Flush::none, 0666);
    ASSERT_FALSE(result) << c.blocker;
    EXPECT_EQ(result.error().stage, c.stage) << c.blocker;
    EXPECT_EQ(result.error().message, "Er staat een map in de weg") << c.blocker;
    // At both stages the old content must still be under its own name: either nothing has moved
    // yet, or the move aside was refused.
    EXPECT_EQ(read_file(main), "good") << c.blocker;
    // In the write case the name "tmp" is the blocking folder itself and stays. In the other case
    // the save made the file and has to clear it away.
    if (c.stage != Stage::write) {
      EXPECT_FALSE(fs::exists(sibling(main, "tmp"))) << c.blocker;
    }
  }
}

TEST(CrashSafeSave, SaysWhyInDutchForWhatAUserCanMendAndKeepsTheSystemTextOtherwise) {
  // Several errors share one text where the user sees the same problem. EIO stands for the errors
  // without a text of their own, which come through as the system words them.
  const std::pair<int, std::string> cases[] = {
      {ENOSPC, "De schijf is vol"},
      {EDQUOT, "De schijf is vol"},
      {EACCES, "Geen toestemming voor deze map of dit bestand"},
      {EPERM, "Geen toestemming voor deze map of dit bestand"},
      {EROFS, "De schijf is alleen-lezen"},
      {EISDIR, "Er staat een map in de weg"},
      {ENOTEMPTY, "Er staat een map in de weg"},
      {ENOTDIR, "Er staat een bestand waar een map hoort"},
      {EIO, system_message(EIO)},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(failure_text(error), text) << error;
}

TEST(CrashSafeSave, AFileInPlaceOfTheFolderLeavesNothingBehind) {
  TempDir dir;
  write_file(dir / "folder", "a file");
  // The parent of the path is a regular file, so the save cannot make anything below it.
  auto result = save(dir / "folder" / "thing.json", "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Er staat een bestand waar een map hoort");
  EXPECT_EQ(read_file(dir / "folder"), "a file");
}

TEST(CrashSafeSave, OnAFullDiskItSaysSoAndLeavesNoTemporaryFile) {
  std::string why;
  // The string repeats this test's own suite and name, so a rename has to change both.
  auto inside = vostel::testing::run_inside("CrashSafeSave.OnAFullDiskItSaysSoAndLeavesNoTemporaryFile");
  // A result here settles the test: skipped if the inner run did not take place, otherwise passed
  // or failed with its log. Only without a result does the body below go on.
  if (inside) {
    if (!inside->ran) GTEST_SKIP() << inside->log;
    EXPECT_TRUE(inside->passed) << inside->log;
    return;
  }
  const auto disk = vostel::testing::full_disk(
      &why, [](const fs::path& disk) { ASSERT_TRUE(save(disk / "thing.json", "good", Flush::full, 0666)); });
  if (!disk) GTEST_SKIP() << why;
  const auto main = *disk / "thing.json";
  ASSERT_EQ(read_file(main), "good");
  // Without the full flush the lack of space must still be noticed, so both ways are tried.
  for (const auto flush : {Flush::full, Flush::none}) {
    auto result = save(main, std::string(8192, 'n'), flush, 0666);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "De schijf is vol");
    EXPECT_EQ(read_file(main), "good");
    EXPECT_FALSE(fs::exists(*disk / "thing.tmp"));
    // The write failed before the old file was moved, so no previous copy may appear.
    EXPECT_FALSE(fs::exists(*disk / "thing.previous"));
  }
}

#if defined(__linux__)
TEST(CrashSafeSave, TheFullFlushFlushesTheFolderAfterTheRenames) {
  // With and without an old file the count stays two: moving a previous copy aside adds no flush.
  for (const bool existed : {false, true}) {
    TempDir dir;
    const auto main = dir / "thing.json";
    if (existed) {
      // Made before the log exists, so that only the save under test is counted.
      ASSERT_TRUE(save(main, "old", Flush::none, 0666));
    }
    FlushLog log(main);
    ASSERT_TRUE(save(main, "new", Flush::full, 0666));
    // An ASSERT, because the checks below index both entries.
    ASSERT_EQ(log.seen.size(), 2u) << existed;
    EXPECT_FALSE(log.seen[0].folder) << existed;  // NAME.tmp, before the renames
    EXPECT_FALSE(log.seen[0].renamed) << existed;
    EXPECT_TRUE(log.seen[1].folder) << existed;
    // The inode shows that it is the folder holding the file, and not some other folder.
    EXPECT_EQ(log.seen[1].inode, inode_of(dir.path())) << existed;
    EXPECT_TRUE(log.seen[1].renamed) << existed;
  }
}

TEST(CrashSafeSave, WithoutTheFullFlushNothingIsFlushed) {
  TempDir dir;
  const auto main = dir / "thing.json";
  // The old file makes the watched save go through both renames, still without a flush.
  ASSERT_TRUE(save(main, "old", Flush::none, 0666));
  FlushLog log(main);
  ASSERT_TRUE(save(main, "new", Flush::none, 0666));
  EXPECT_TRUE(log.seen.empty());
}

TEST(CrashSafeSave, AFailedFolderFlushFailsTheSaveWithTheNewContentInPlace) {
  TempDir dir;
  const auto main = dir / "thing.json";
  ASSERT_TRUE(save(main, "old", Flush::none, 0666));
  FlushLog log(main);
  // Set after the log is made, whose destructor switches it off again.
  fail_folder_flush = true;
  auto result = save_in_stages(main, "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, Stage::flush_folder);
  EXPECT_EQ(result.error().message, "Input/output error");
  // The folder is flushed after the renames, so the failure comes too late to keep the old content
  // in place. A caller can tell this from the stage: the save failed, but a load would return the
  // new text.
  EXPECT_EQ(read_file(main), "new");
  EXPECT_EQ(read_file(dir / "thing.previous"), "old");
}

// A file system that finds the disk full only when the content goes out, as one with delayed allocation.
TEST(CrashSafeSave, AFailedFlushOfTheContentSaysWhyInDutchAndTakesTheTemporaryFileAway) {
  TempDir dir;
  const auto main = dir / "thing.json";
  ASSERT_TRUE(save(main, "old", Flush::none, 0666));
  FlushLog log(main);
  // Only flushes of files meet this error; the folder flush is left alone.
  fail_file_flush = ENOSPC;
  auto result = save_in_stages(main, "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  // The flush of the content counts as part of the write stage. No rename has happened by then,
  // which is why "old" is still in place and nothing was set aside.
  EXPECT_EQ(result.error().stage, Stage::write);
  EXPECT_EQ(result.error().message, "De schijf is vol");
  EXPECT_EQ(read_file(main), "old");
  EXPECT_FALSE(fs::exists(dir / "thing.tmp"));
  EXPECT_FALSE(fs::exists(dir / "thing.previous"));
}

#endif

// NAME.json one byte past the longest name a folder takes, while NAME.tmp still fits: only the final rename
// fails.
TEST(CrashSafeSave, AFailedFinalRenameTakesTheTemporaryFileAway) {
  TempDir dir;
  // 251 and 5 make 256 bytes, against the usual limit of 255; with ".tmp" the name is exactly 255.
  const auto main = dir / (std::string(251, 'n') + ".json");
  auto result = save_in_stages(main, "new", Flush::full, 0666);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, Stage::replace);
  EXPECT_EQ(result.error().message, system_message(ENAMETOOLONG));
  // There was no old file, so once the temporary one is removed the folder must be empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// NAME.json is a link to a file on a read-only disk: it moves aside, but its mode cannot be narrowed.
TEST(CrashSafeSave, APreviousCopyThatCannotBeNarrowedTakesTheTemporaryFileAway) {
  std::string why;
  auto inside =
      vostel::testing::run_inside("CrashSafeSave.APreviousCopyThatCannotBeNarrowedTakesTheTemporaryFileAway");
  if (inside) {
    if (!inside->ran) GTEST_SKIP() << inside->log;
    EXPECT_TRUE(inside->passed) << inside->log;
    return;
  }
  const auto disk = vostel::testing::read_only_disk(&why, [](const fs::path& disk) {
    write_file(disk / "held.json", "old");
    // Wider than the 0600 asked for below, so the save has a reason to narrow it.
    ASSERT_EQ(::chmod((disk / "held.json").c_str(), 0644), 0);
  });
  if (!disk) GTEST_SKIP() << why;
  TempDir dir;
  const auto main = dir / "secret.json";
  // A rename moves the link itself, which sits in a writable folder, while chmod follows it to the
  // read-only disk.
  fs::create_symlink(*disk / "held.json", main);
  auto result = save_in_stages(main, "{}", Flush::full, 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, Stage::replace);
  EXPECT_EQ(result.error().message, "De schijf is alleen-lezen");
  EXPECT_FALSE(fs::exists(dir / "secret.tmp"));
  // The link has already moved aside when the save fails, and it stays there, so the old content
  // can still be reached under the previous name.
  EXPECT_TRUE(fs::is_symlink(dir / "secret.previous"));
  EXPECT_EQ(read_file(*disk / "held.json"), "old");
}

TEST(CrashSafeLoad, FallsBackToPreviousOnlyWhenMainIsMissing) {
  TempDir dir;
  const auto main = dir / "thing.json";
  // Neither file exists: that is a success without a value, not an error.
  auto nothing = load(main, 100);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  write_file(dir / "thing.previous", "old");
  auto previous = load(main, 100);
  ASSERT_TRUE(previous && previous->has_value());
  EXPECT_EQ((*previous)->content, "old");
  EXPECT_TRUE((*previous)->from_previous);

  // An empty main file still counts as present, so the previous copy is not used.
  write_file(main, "");
  auto current = load(main, 100);
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ((*current)->content, "");
  EXPECT_FALSE((*current)->from_previous);
}

TEST(CrashSafeLoad, UnreadableMainSaysWhy) {
  TempDir dir;
  fs::create_directory(dir / "thing.json");
  // A readable previous copy is at hand, yet the error about the main file must win over it.
  write_file(dir / "thing.previous", "old");
  auto result = load(dir / "thing.json", 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Er staat een map in de weg");
}

TEST(ReadCapped, ReadsAFileUpToItsCap) {
  TempDir dir;
  const std::string content(20'000, 'x');
  write_file(dir / "big", content);
  // Caps below the size must refuse the file and give no partial text, even at 19,999, one byte
  // short. At exactly 20,000 the whole content is returned.
  for (const std::size_t cap :
       {std::size_t{0}, std::size_t{3}, std::size_t{8193}, std::size_t{19'999}, std::size_t{20'000}}) {
    auto read = read_capped(dir / "big", cap);
    ASSERT_TRUE(read) << cap;
    EXPECT_EQ(read->text, cap == 20'000 ? content : "") << cap;
    EXPECT_EQ(read->refusal, cap == 20'000 ? Refusal::none : Refusal::too_large) << cap;
  }
  // A missing file is an error with the plain system text, whereas a refusal is a successful
  // result.
  auto missing = read_capped(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ReadCapped, RefusesWhatIsNoRegularFileOrTooLargeWithoutReadingIt) {
  struct Case {
    Impostor impostor;
    Refusal refusal;
  };
  const Case cases[] = {
      {Impostor::empty_pipe, Refusal::not_regular},
      {Impostor::filled_pipe, Refusal::not_regular},
      {Impostor::sparse_file, Refusal::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c.impostor));
    TempDir dir;
    InPlace placed(c.impostor, dir / "thing.json", "stored");
    // A starting failure, so the checks below cannot pass unless the read has assigned its result.
    Result<Content> read = fail("not run");
    // A plain open or read of a pipe can block for good, so the call has to return within the
    // helper's time.
    ASSERT_TRUE(placed.returns_in_time([&] { read = read_capped(dir / "thing.json", 100); }));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->refusal, c.refusal);
    EXPECT_EQ(read->text, "");
  }

  // A device that never ends, and a folder, which cannot be read.
  auto device = read_capped("/dev/zero", 100);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->refusal, Refusal::not_regular);
  TempDir dir;
  fs::create_directory(dir / "folder");
  auto folder = read_capped(dir / "folder", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(CrashSafeLoad, ARefusedFileIsReportedAndHidesNoPreviousCopy) {
  for (const bool as_previous : {false, true}) {
    SCOPED_TRACE(as_previous ? "previous" : "main");
    TempDir dir;
    const auto main = dir / "thing.json";
    // The pipe takes the place of the main file in one round and of the previous copy in the
    // other, where main is missing.
    InPlace placed(Impostor::empty_pipe, as_previous ? sibling(main, "previous") : main, "");
    if (!as_previous) write_file(sibling(main, "previous"), "old");
    Result<std::optional<Stored>> stored = fail("not run");
    ASSERT_TRUE(placed.returns_in_time([&] { stored = load(main, 100); }));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->refusal, Refusal::not_regular);
    EXPECT_EQ((*stored)->content, "");
    // A refused main file is reported as itself: load does not fall through to "old", nor pass it
    // off as empty content.
    EXPECT_EQ((*stored)->from_previous, as_previous);
  }
}

TEST(ReadWhole, RefusesWhatIsNoRegularFile) {
  for (const auto impostor : {Impostor::empty_pipe, Impostor::filled_pipe}) {
    SCOPED_TRACE(name(impostor));
    TempDir dir;
    InPlace placed(impostor, dir / "thing", "stored");
    Result<std::string> read = fail("not run");
    ASSERT_TRUE(placed.returns_in_time([&] { read = read_whole(dir / "thing"); }));
    ASSERT_FALSE(read);
    // This reader has no refusal value, so the refusal arrives as an error with the text for
    // ENOTSUP.
    EXPECT_EQ(read.error(), system_message(ENOTSUP));
  }
}

}  // namespace
}  // namespace vostel::files
