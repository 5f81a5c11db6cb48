/*
 * Tests the update check, the download, the home folder lookup and the opening of the download
 * folder against a feed that the test serves itself. The fixture points HOME at a temporary
 * folder, and publish() puts a release and its file on the server. The tests then hand site to the
 * functions and compare both the answers and the number of requests the server saw, so a needless
 * fetch shows as well as a wrong answer. The release cache is reached through a free function and
 * not through the fixture, so a test that checks for updates forces its first check.
 */
#include "app_updates.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "recorder_cells.hpp"
#include "support/support.hpp"
#include "vostel/json.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/update_server.hpp"
#include "vostel_testing/wait.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using namespace std::chrono_literals;
using shell::Json;
using vostel::testing::Environment;
using vostel::testing::UpdateServer;
namespace fs = std::filesystem;
namespace updates = vostel_network::updates;

const std::string feed_path = "/downloads/updates.json";

// A home folder, a feed on loopback and the recorder's cells of the test's own.
class UpdateCommands : public vostel_recorder_app_lib::testing::RecorderCells {
 protected:
  // The order of these members matters: home_variable and folder are built from home, and site
  // from server, so each must come after its source.
  vostel::testing::TempDir home;
  Environment home_variable{{"HOME", home.path().string()}};
  UpdateServer server;
  updates::Site site{server.host(), server.ca_file()};
  fs::path folder = home / "Downloads/VOSTEL Updates/recorder";

  // Puts one release of this app in the feed and its file on the server; the release as the feed has it.
  Json publish(const std::string& version, const std::string& content) {
    // Size and hash are computed from content, so the feed entry and the served file agree. A
    // later call replaces the feed, which then lists only the new release.
    const std::string path = "/downloads/VOSTEL_recorder_" + version + ".zip";
    Json release = {{"app", "recorder"},      {"platform", "mac"},
                    {"version", version},     {"url", "https://" + server.host() + path},
                    {"size", content.size()}, {"sha256", vostel::testing::sha256_hex(content)}};
    server.set(feed_path,
               {.body = vostel::json::write_compact(Json{{"schema", 1}, {"releases", {release}}})});
    server.set(path, {.body = content});
    return release;
  }
};

// The system it runs on, for the panel's texts; the feed is still asked for the Mac's release (below).
TEST(AppUpdateInfo, NamesTheRunningVersionAndSystemWithoutTouchingAnything) {
  // The whole object is compared, so an added or missing field fails too.
  EXPECT_EQ(app_updates::app_update_info(),
            Json({{"app", "recorder"}, {"current", "0.1.24"}, {"platform", "linux"}, {"status", "idle"}}));
}

TEST_F(UpdateCommands, ACheckAsksTheFeedForThisAppAndAnswersItsResultUnchanged) {
  const Json release = publish("0.1.25", "zip");
  auto checked = app_updates::app_update_check(true, site);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, Json({{"current", "0.1.24"},
                            {"fallback", "https://" + server.host() + "/apps/downloads/"},
                            {"release", release},
                            {"status", "available"}}));
  // The fetches are counted through the test: one for the forced check, still one after the
  // unforced check, two after the second forced one.
  EXPECT_EQ(server.count(feed_path), 1u);

  // Unforced within the cache's time: the same answer without a second fetch; forced fetches again.
  EXPECT_EQ(app_updates::app_update_check(false, site), checked);
  EXPECT_EQ(server.count(feed_path), 1u);
  EXPECT_EQ(app_updates::app_update_check(true, site), checked);
  EXPECT_EQ(server.count(feed_path), 2u);

  // The good answer is still cached at this point; a forced check must report the server's failure
  // and not fall back on it.
  server.set(feed_path, {.status = 503});
  const auto failed = app_updates::app_update_check(true, site);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
}

TEST_F(UpdateCommands, TheSnapshotNamesTheCachedReleaseWithoutWaitingForTheCache) {
  start_recorder();
  publish("0.1.30", "zip");
  ASSERT_TRUE(app_updates::app_update_check(true, site));
  EXPECT_EQ((*support::snapshot(recorder))["latest_version"], "0.1.30");

  // While a check holds the cache, the snapshot does not wait for it.
  std::promise<void> held, done;
  // A second thread takes the cache and keeps it until done is set; held tells this thread that it
  // has it.
  auto holder = std::async(std::launch::async, [&] {
    auto cache = updates::detail::cache().acquire();
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the snapshot could run before the cache is taken and prove nothing.
  held.get_future().wait();
  const auto made = support::snapshot(recorder);
  // The holder is released before the first assertion: a failing ASSERT returns at once, and the
  // destructor of holder would then wait forever for a thread that is still waiting for done.
  done.set_value();
  holder.get();
  ASSERT_TRUE(made) << made.error();
  // The field is null while the cache is held, not the "0.1.30" seen above.
  EXPECT_EQ((*made)["latest_version"], nullptr);
}

TEST_F(UpdateCommands, ADownloadNeedsConfirmationAndLandsInTheHomeDownloadFolder) {
  const Json release = publish("0.1.25", "the release");
  // A null release gets the same refusal as a real one, so the missing confirmation is what
  // counts.
  for (const Json& confirmed_release : {release, Json(nullptr)}) {
    const auto refused = app_updates::app_update_download(confirmed_release, false, site);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bevestig eerst de update-download");
  }
  // A refusal leaves no trace: no request reached the server and no folder was made.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home / "Downloads"));

  const auto stored = app_updates::app_update_download(release, true, site);
  ASSERT_TRUE(stored) << stored.error();
  const fs::path file = folder / "VOSTEL_recorder_0.1.25.zip";
  EXPECT_EQ((*stored)["path"], file.string());
  EXPECT_EQ((*stored)["alreadyDownloaded"], false);
  EXPECT_EQ(vostel::testing::read_file(file), "the release");

  const auto again = app_updates::app_update_download(release, true, site);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["alreadyDownloaded"], true);
  EXPECT_EQ((*again)["path"], file.string());
  // Still one fetch of the file after two downloads: the second was answered from what was already
  // stored.
  EXPECT_EQ(server.count("/downloads/VOSTEL_recorder_0.1.25.zip"), 1u);

  Json changed = release;
  // "the release" is 11 bytes long, so 12 no longer matches the release in the feed.
  changed["size"] = 12;
  const auto differs = app_updates::app_update_download(changed, true, site);
  ASSERT_FALSE(differs);
  EXPECT_EQ(
      differs.error(),
      "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.");
}

// The folder the account entry names, when HOME is empty or missing.
TEST_F(UpdateCommands, TheHomeFolderIsHomeElseTheAccountEntry) {
  EXPECT_EQ(app_updates::download_folder(), folder);
  std::string account;
  {
    Environment unset{{"HOME", std::nullopt}};
    ASSERT_TRUE(app_updates::home_folder());
    account = app_updates::home_folder()->string();
  }
  Environment empty{{"HOME", ""}};
  // An empty HOME must lead to the same folder as a missing one, and the account's folder was
  // noted while HOME was unset.
  EXPECT_EQ(app_updates::home_folder(), fs::path(account));
  EXPECT_FALSE(account.empty());
}

// In a child process that takes a user id without an account entry.
TEST_F(UpdateCommands, WithoutAHomeFolderTheDownloadFolderIsNotAvailable) {
  // Only a privileged process may switch to an arbitrary user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to change its user id";
  const Json release = publish("0.1.25", "zip");
  // The change of user id cannot be taken back, so it happens in a child and the other tests keep
  // theirs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    // The exit codes 10 to 14 tell the parent which step failed. _exit ends the child without
    // running destructors or exit handlers, which belong to the parent's copy of the fixture.
    if (::setuid(64999) != 0) ::_exit(10);
    const std::string missing = "Downloadmap niet beschikbaar";
    if (app_updates::home_folder()) ::_exit(11);
    // The release is valid and confirmed, so the missing home folder is the only reason left to
    // refuse.
    auto download = app_updates::app_update_download(release, true, site);
    if (download || download.error() != missing) ::_exit(12);
    auto open = app_updates::app_update_open();
    if (open || open.error() != missing) ::_exit(13);
    if (app_updates::app_update_info()["current"] != "0.1.24") ::_exit(14);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(server.requests().empty());
}

// Finds ended children of this process that nobody has collected yet, by state and parent in
// /proc. The name may hold brackets, so reading goes on two characters after the last ')': "42
// (sh) Z 7" leaves "Z 7", state Z and parent 7.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and the read; it is skipped.
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == ::getpid()) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

TEST_F(UpdateCommands, OpenStartsTheDesktopsOpenerOnTheDownloadFolderAndLeavesNoZombie) {
  // A companion server of this process: its sockets must not reach the opener.
  vostel::testing::SiblingApp sibling(vostel_network::companion::App::recorder, dir / "recorder");
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  const fs::path seen = home / "seen";
  vostel::testing::write_file(bin / "xdg-open",
                              "#!/bin/sh\n"
                              "for a in \"$@\"; do echo \"arg $a\"; done > " +
                                  seen.string() +
                                  ".tmp\n"
                                  "for f in /proc/$$/fd/*; do echo \"fd $(readlink \"$f\")\"; done >> " +
                                  seen.string() +
                                  ".tmp\n"
                                  "mv " +
                                  seen.string() + ".tmp " + seen.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* system_path = std::getenv("PATH");
  // The test's folder comes first so that its opener is found before a real one; the system's
  // folders stay because the script needs readlink and mv.
  Environment path{{"PATH", bin.string() + ":" + (system_path ? system_path : "/usr/bin:/bin")}};

  // The folder does not exist yet: the opener is started anyway and the page gets null.
  const auto opened = app_updates::app_update_open();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, nullptr);
  // The opener runs as a process of its own, so its notes may come after the call has returned.
  ASSERT_TRUE(vostel::testing::eventually([&] { return fs::exists(seen); }));
  std::istringstream lines(vostel::testing::read_file(seen));
  std::vector<std::string> arguments;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg ")) arguments.push_back(line.substr(4));
    // An inherited socket would show up as "fd socket:[...]".
    EXPECT_FALSE(line.starts_with("fd socket:")) << line;
  }
  EXPECT_EQ(arguments, std::vector<std::string>{folder.string()});
  EXPECT_FALSE(fs::exists(folder));
  // The opener may end, and be collected, a little after its notes appear, so this is polled.
  EXPECT_TRUE(vostel::testing::eventually([] { return zombie_children().empty(); }));

  // No opener on the search path at all.
  fs::remove(bin / "xdg-open");
  // The search path is now just the emptied folder, so an opener installed on the machine cannot
  // be found either.
  path.set("PATH", bin.string());
  const auto missing = app_updates::app_update_open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Downloadmap kon niet openen");
}

}  // namespace
