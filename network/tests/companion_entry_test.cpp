/*
 * Exercises the recorder's desktop entry, which either takes the instance lock or hands over to
 * the instance that holds it. Some tests call desktop_entry in this process and read its result:
 * true for the lock taken, an error for giving up. Others start the entry program as a child and
 * follow its printed lines, such as "instance", "serving" and "handed-over". The two sides meet in
 * a data folder named by the environment, which holds the lock file and the endpoint file, so a
 * test sets up its folder before its first start.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include "vostel_network/companion.hpp"
#include "vostel_testing/child_process.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::testing::ChildProcess;
using vostel::testing::Environment;
using vostel::testing::SiblingApp;
using vostel::testing::TempDir;

// A second start of the recorder in its own process.
std::vector<std::string> entry_program(std::vector<std::string> flags = {}) {
  // Goes in at the front, so that {"--serve"} becomes the program followed by "--serve".
  flags.insert(flags.begin(), VOSTEL_COMPANION_ENTRY);
  return flags;
}

// The folder is declared before the environment because the environment's initialiser reads its
// path, and members are built in declaration order. VOSTEL_BACKGROUND gets no value here, since
// "1" turns a hand-over from an open into a wake.
struct DataFolder {
  TempDir dir;
  Environment environment{{"VOSTEL_RECORDER_DATA", dir.path().string()}, {"VOSTEL_BACKGROUND", std::nullopt}};
};

TEST(DesktopEntry, WithoutAnotherInstanceTakesTheLockAtOnce) {
  DataFolder folder;
  auto entry = desktop_entry(App::recorder);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_TRUE(*entry);
  EXPECT_TRUE(std::filesystem::exists(folder.dir / "companion-instance.lock"));
}

TEST(DesktopEntry, AStaleEndpointFileDoesNotStopTheEntry) {
  DataFolder folder;
  std::uint16_t port = 0;
  {
    SiblingApp gone(App::recorder, folder.dir.path());
    port = gone.port();
  }
  // Written by hand, because a server that is dropped removes its own endpoint file. The port was
  // released at the end of the block above.
  vostel::testing::write_file(folder.dir / "companion.json", Endpoint{App::recorder, port, {}}.to_text());
  auto entry = desktop_entry(App::recorder);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_TRUE(*entry);
}

TEST(DesktopEntry, ASecondProcessHandsOverToTheRunningInstance) {
  DataFolder folder;
  ChildProcess first(entry_program({"--serve"}));
  ASSERT_EQ(first.line(5s), "instance");
  // Waiting for "serving" keeps the second start from meeting an instance that does not answer
  // yet.
  ASSERT_EQ(first.line(5s), "serving");
  {
    ChildProcess second(entry_program());
    EXPECT_EQ(second.line(5s), "handed-over");
    EXPECT_EQ(second.wait(5s), 0);
    EXPECT_EQ(first.line(5s), "open");
  }
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::string> flags;
  };
  // The variable and the flag are tried separately, as either one alone must produce "wake"
  // instead of "open".
  const Case background_starts[] = {{"1", {}}, {std::nullopt, {"--vostel-background"}}};
  for (const auto& c : background_starts) {
    folder.environment.set("VOSTEL_BACKGROUND", c.variable);
    ChildProcess second(entry_program(c.flags));
    EXPECT_EQ(second.line(5s), "handed-over");
    EXPECT_EQ(second.wait(5s), 0);
    EXPECT_EQ(first.line(5s), "wake");
  }
  first.close_input();
  EXPECT_EQ(first.wait(5s), 0);
}

TEST(DesktopEntry, ASecondStartHandsOverWhileLocalProcessesFloodTheLink) {
  DataFolder folder;
  ChildProcess first(entry_program({"--serve"}));
  ASSERT_EQ(first.line(5s), "instance");
  ASSERT_EQ(first.line(5s), "serving");
  auto endpoint = Endpoint::from_text(vostel::testing::read_file(folder.dir / "companion.json"));
  ASSERT_TRUE(endpoint);
  vostel::testing::raw_companion::Flood flood(endpoint->port, 16, 4, 1500ms);
  ASSERT_TRUE(vostel::testing::eventually([&] { return flood.connections() >= 20; }, 10s));
  ChildProcess second(entry_program());
  // Longer than the twelve seconds after which a start gives up, so a failed hand-over shows its
  // error line here.
  EXPECT_EQ(second.line(15s), "handed-over");
  EXPECT_EQ(second.wait(5s), 0);
  EXPECT_EQ(first.line(5s), "open");
}

TEST(DesktopEntry, APipeAtTheEndpointNameHoldsUpNoStart) {
  DataFolder folder;
  // A plain open for reading on a pipe blocks until a writer comes, so a start that did that would
  // hang.
  vostel::testing::NamedPipe pipe(folder.dir / "companion.json");
  ChildProcess first(entry_program({"--serve"}));
  EXPECT_EQ(first.line(5s), "instance");
  EXPECT_EQ(first.line(5s), "serving");
  ChildProcess second(entry_program());
  EXPECT_EQ(second.line(5s), "handed-over");
  EXPECT_EQ(first.line(5s), "open");
}

TEST(DesktopEntry, ALockHeldWithoutAnEndpointGivesUpAfterTwelveSeconds) {
  DataFolder folder;
  // This process takes the lock but runs no server, which leaves the second start nothing to hand
  // over to.
  auto held = desktop_entry(App::recorder);
  ASSERT_TRUE(held && *held);
  const auto started = std::chrono::steady_clock::now();
  ChildProcess second(entry_program());
  EXPECT_EQ(second.line(20s),
            "error: De app wordt al gestart of reageert niet; er is geen tweede instantie geopend: " +
                (folder.dir / "companion-instance.lock").string());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 14s);
  // Giving up prints an error line, yet the exit code is still 0.
  EXPECT_EQ(second.wait(5s), 0);
}

TEST(DesktopEntry, AProgramTheInstanceStartsDoesNotInheritTheLock) {
  DataFolder folder;
  ChildProcess first(entry_program({"--spawn-child"}));
  ASSERT_EQ(first.line(5s), "instance");
  ASSERT_EQ(first.line(5s), "spawned");
  ASSERT_EQ(first.wait(5s), 0);
  // The lingering child still runs; the lock must have gone with its parent.
  const int probe = ::open((folder.dir / "companion-instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // A flock belongs to the open file description, so a descriptor inherited by the child would
  // keep it held after the parent's exit. LOCK_NB makes that fail at once instead of waiting.
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock outlived its instance";
  ::close(probe);
}

TEST(DesktopEntry, FolderAndLockFailuresHaveTheirOwnMessagesAndNameThePlace) {
  TempDir dir;
  vostel::testing::write_file(dir / "file", "");
  // The path runs through a regular file, so the folder cannot be created.
  Environment environment{{"VOSTEL_RECORDER_DATA", (dir / "file" / "sub").string()}};
  auto no_folder = desktop_entry(App::recorder);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Appopslag ontbreekt: " + (dir / "file" / "sub").string());
  // A folder at the lock's name cannot be opened for writing as a file.
  std::filesystem::create_directories(dir / "data" / "companion-instance.lock");
  environment.set("VOSTEL_RECORDER_DATA", (dir / "data").string());
  auto no_lock = desktop_entry(App::recorder);
  ASSERT_FALSE(no_lock);
  EXPECT_EQ(no_lock.error(), "Appstart vergrendeld; controleer je appopslag: " +
                                 (dir / "data" / "companion-instance.lock").string());
}

TEST(DesktopEntry, AShorterLimitEndsTheWaitForASilentInstanceSooner) {
  DataFolder folder;
  auto held = desktop_entry(App::recorder);
  ASSERT_TRUE(held && *held);
  // The same lock taken through a second open file, as another process would.
  auto second = desktop_entry(App::recorder, 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend: " +
                (folder.dir / "companion-instance.lock").string());
}

}  // namespace
}  // namespace vostel_network::companion
