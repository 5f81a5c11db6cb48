/*
 * Runs the update download against a test server with a temporary folder as HOME, then checks the
 * files left behind, the error texts and the requests the server saw. Tests on the fixture call
 * publish first, which fills the feed and returns the release a check offers, and then fetch,
 * which hands that release to the download as the confirmed one. On Linux, flock, renameat2 and
 * fstat are also defined here, passing each call on to the C library after or before running a
 * step a test has armed, so that races happen at a fixed point instead of by luck. The naming,
 * receipt and verification helpers are tested directly, and checks that could read for ever run in
 * a child process.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "vostel_network/updates.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/gateway_peer.hpp"
#include "vostel_testing/silent_listener.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/update_server.hpp"
#include "vostel_testing/wait.hpp"

#if defined(__linux__)
namespace {

// A step of another process, put between two calls of the download where it must come. It runs at the
// first call it accepts (returning true), with the calls it makes itself going straight through.
template <typename... Args>
struct Step {
  // Points into the Arm that set it and owns nothing. Null means no step is waiting, or that one
  // is running right now.
  std::atomic<std::function<bool(Args...)>*> next{nullptr};
  void run(Args... args) {
    // Taking the pointer out before the call is what stops recursion: a step on flock that calls
    // flock itself finds null here and goes straight on to the real function.
    auto* step = next.exchange(nullptr);
    // A step that returns false did not recognise the call, so it is put back and waits for the
    // next one. After true it stays out and does not run again.
    if (step != nullptr && !(*step)(args...)) next = step;
  }
};
// These are globals because the replaced C functions have fixed signatures and no other way to
// reach a test's state.
Step<int, int> before_flock;           // the descriptor and the operation
Step<const char*> before_rename;       // the name that is moved
Step<const struct stat&> after_fstat;  // what the call told

// Arms a step for as long as it lives.
template <typename... Args>
class Arm {
 public:
  // type_identity_t keeps the action out of template deduction, so Args come from the step alone
  // and a plain lambda converts to the std::function.
  Arm(Step<Args...>& step, std::type_identity_t<std::function<bool(Args...)>> action)
      : step_(step), action_(std::move(action)) {
    // The step gets the address of the member, not of the parameter, which is gone once the
    // constructor returns.
    step_.next = &action_;
  }
  // A copy would hold its action at another address, while its destructor would still disarm the
  // step of the first.
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  // Runs before action_ is destroyed, so the global step is not left pointing at a dead function.
  // It also disarms a step that never accepted a call.
  ~Arm() { step_.next = nullptr; }

 private:
  Step<Args...>& step_;
  std::function<bool(Args...)> action_;
};

// RTLD_NEXT searches the libraries after the one that asks. A default lookup of "flock" could find
// the definition below, which would then call itself without end.
template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Linked ahead of the C library's, so that the download's own calls meet the tests' steps.
extern "C" int flock(int fd, int operation) noexcept {
  // The step comes first: at this moment the descriptor is open but the lock is not yet taken.
  before_flock.run(fd, operation);
  // The lookup is done once, at the first call, and kept for later ones.
  static const auto call = real<int (*)(int, int)>("flock");
  return call(fd, operation);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to,
                         unsigned int flags) noexcept {
  // The file still has its old name while the step runs, so the step can act on it just before the
  // move.
  before_rename.run(from);
  static const auto call = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return call(from_folder, from, to_folder, to, flags);
}

extern "C" int fstat(int fd, struct stat* info) noexcept {
  static const auto call = real<int (*)(int, struct stat*)>("fstat");
  const int result = call(fd, info);
  // Here the step comes after the real call: the caller will get the measured values although the
  // step may have changed the file since. A failed call fills in nothing, so the step is not run
  // for it.
  if (result == 0) after_fstat.run(*info);
  return result;
}
#endif

namespace vostel_network::updates {
namespace {

namespace fs = std::filesystem;
namespace json = vostel::json;
using vostel::testing::Environment;
using vostel::testing::eventually;
using vostel::testing::GatewayPeer;
using vostel::testing::read_file;
using vostel::testing::sha256_hex;
using vostel::testing::TempDir;
using vostel::testing::UpdateServer;
using vostel::testing::write_file;
using Body = UpdateServer::Body;

const std::string feed_path = "/downloads/updates.json";
// The refusal expected whenever something already stands under the target name and must be left as
// it is.
const char* const foreign =
    "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of verplaats het zelf; het "
    "is niet "
    "overschreven.";

// Gives the same text for the same size and seed, from 23 successive characters. With seed 'a' it
// starts a, h, o, v, f: at i = 4, 28 % 23 = 5, which is 'f'. The i / 251 term shifts the pattern
// by one every 251 bytes, so that moved or swapped blocks are likely to change the digest.
std::string content_of(std::size_t size, char seed = 'a') {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return content;
}

// Files in the folder whose names end with ".part".
std::size_t part_files(const fs::path& folder) {
  std::size_t count = 0;
  // With an error code a folder that does not exist yet gives an empty range instead of an
  // exception. The tests that poll this while a download starts depend on getting 0 then.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().filename().string().ends_with(".part")) ++count;
  }
  return count;
}

// Moves both the access and the modification time into the past. Call it after the last change to
// a file or folder, since writing to it sets the modification time to now again.
void age(const fs::path& path, std::chrono::seconds by) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
  utimbuf times{when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The order of the members matters: home must exist before HOME and the folder are derived from
// it, and the server before the site takes its host and certificate file.
struct Downloading : ::testing::Test {
  TempDir home;
  Environment environment{{"HOME", home.path().string()}};
  UpdateServer server;
  Site site{server.host(), server.ca_file()};
  fs::path folder = home / "Downloads/VOSTEL Updates/recorder";
  // Tests for another app or platform must change these two before publish, because the file path,
  // the feed entry, the check and the download all read them.
  std::string app = "recorder";
  std::string platform = "mac";

  // For the defaults and "0.1.25" this gives "/downloads/VOSTEL_recorder_0.1.25.zip". An Android
  // path ignores the app member.
  std::string file_path(const std::string& release_version) const {
    if (platform == "android") return "/downloads/dovedovo-" + release_version + ".apk";
    return "/downloads/VOSTEL_" + app + "_" + release_version + (platform == "windows" ? ".exe" : ".zip");
  }

  // Puts the release in the feed and its file on the server; the release as the check offers it.
  Json publish(const std::string& content, const std::string& release_version = "0.1.25",
               UpdateServer::Answer file = {}, std::optional<std::string> sha = std::nullopt,
               std::optional<std::uint64_t> size = std::nullopt) {
    // Size and digest describe the content unless the caller overrides them, and the served answer
    // can differ too. That is how a test makes the feed promise something the file does not keep.
    Json entry = {{"app", app},
                  {"platform", platform},
                  {"version", release_version},
                  {"url", "https://" + site.host + file_path(release_version)},
                  {"size", size.value_or(content.size())},
                  {"sha256", sha.value_or(sha256_hex(content))}};
    if (platform == "android") {
      entry["packageName"] = "nl.vostel.setlist";
      entry["versionCode"] = 3;
      entry["minSdk"] = 26;
      entry["abis"] = {"arm64-v8a"};
    }
    // The whole feed is replaced, so a release published earlier is no longer offered.
    server.set(feed_path, {.body = json::write_compact(Json{{"schema", 1}, {"releases", {entry}}})});
    // An answer given without a body, such as the default one, serves the content itself.
    if (file.body.empty()) file.body = content;
    server.set(file_path(release_version), std::move(file));
    auto checked = check(app, platform, "0.1.24", true, site);
    // A failed check is reported but does not stop the test, as ASSERT_TRUE works only in
    // functions returning void. The caller then gets a null release.
    EXPECT_TRUE(checked) << checked.error();
    return checked ? checked->at("release") : Json();
  }

  // Uses the same installed version, 0.1.24, as the check in publish. A test passes an altered
  // release here to play a feed that no longer matches the confirmation.
  Result<Json> fetch(const Json& confirmed_release, bool confirmed = true) {
    return download(app, platform, "0.1.24", confirmed_release, folder, confirmed, site);
  }

  Json receipts() const { return json::parse_strict(read_file(folder / receipts_file)).value(); }
};

TEST_F(Downloading, NothingHappensWithoutConfirmation) {
  const Json release = publish(content_of(100));
  // Counted after publish, whose own check already asked the server for the feed.
  const auto before = server.requests().size();
  EXPECT_EQ(fetch(release, false).error(), "Bevestig eerst de update-download");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Downloading, AVerifiedDownloadIsRenamedAndReceipted) {
  const std::string content = content_of(300'000);
  const Json release = publish(content);
  const auto result = fetch(release);
  ASSERT_TRUE(result) << result.error();
  const fs::path target = folder / "VOSTEL_recorder_0.1.25.zip";
  // The release comes back with one member added, the path where the file now is.
  Json returned = release;
  returned["path"] = target.string();
  EXPECT_EQ(*result, (Json{{"alreadyDownloaded", false},
                           {"path", target.string()},
                           {"release", returned},
                           {"size", 300'000},
                           {"version", "0.1.25"}}));
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(part_files(folder), 0u);
  // Compared as text, so the order of the keys and the absence of spaces are fixed here as well as
  // the values.
  EXPECT_EQ(read_file(folder / receipts_file),
            R"({"files":[{"name":"VOSTEL_recorder_0.1.25.zip","sha256":")" + sha256_hex(content) +
                R"(","size":300000,"version":"0.1.25"}],"schema":1})");
  const auto requests = server.requests();
  // The file is the last thing requested: the feed is asked again before the transfer, not after
  // it.
  EXPECT_EQ(requests.back().path, file_path("0.1.25"));
  EXPECT_EQ(requests.back().field("Accept"), "application/octet-stream");

  // The second time the file is found in place: the feed is asked again, the file is not.
  const auto feeds = server.count(feed_path);
  const std::string receipts_before = read_file(folder / receipts_file);
  const auto again = fetch(release);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("alreadyDownloaded"), true);
  EXPECT_EQ(again->at("path"), target.string());
  EXPECT_EQ(server.count(file_path("0.1.25")), 1u);
  EXPECT_EQ(server.count(feed_path), feeds + 1);
  EXPECT_EQ(read_file(folder / receipts_file), receipts_before);
}

TEST_F(Downloading, AnUpperCaseDigestVerifiesAndAnEmptyBodyReachesTheCheck) {
  // The digest is compared without regard to case, yet the result must give it back exactly as the
  // feed wrote it.
  std::string upper = sha256_hex("abc");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto result = fetch(publish("abc", "0.1.25", {}, upper));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("release").at("sha256"), upper);

  server.set(file_path("0.1.26"), {.body = "", .form = Body::chunked});
  // The feed promises one byte with the digest of "x", but the server sends none and, being
  // chunked, declares no length. The shortfall must therefore come out as a failed digest, not as
  // an error about the size or an unfinished transfer.
  const Json release = publish("", "0.1.26", {.body = "", .form = Body::chunked}, sha256_hex("x"), 1);
  server.set(file_path("0.1.26"), {.body = "", .form = Body::chunked});
  EXPECT_EQ(fetch(release).error(), "Bestandscontrole mislukt; update niet bewaard");
  EXPECT_FALSE(fs::exists(folder / "VOSTEL_recorder_0.1.26.zip"));
  EXPECT_EQ(part_files(folder), 0u);
}

TEST_F(Downloading, AReleaseThatChangedSinceTheConfirmationIsNotDownloaded) {
  const Json release = publish(content_of(1000));
  struct Case {
    const char* key;
    Json value;
  };
  // Each case alters one member of the confirmed release while the feed stays the same. 1000.0
  // equals 1000 in value but is written as another kind of number, and it must count as a change
  // too, just like a member the feed does not have.
  const Case cases[] = {{"size", 1001},
                        {"size", 1000.0},
                        {"sha256", sha256_hex("other")},
                        {"url", "https://" + site.host + "/downloads/other.zip"},
                        {"version", "0.1.26"},
                        {"extra", true}};
  for (const auto& c : cases) {
    Json confirmed = release;
    confirmed[c.key] = c.value;
    EXPECT_EQ(
        fetch(confirmed).error(),
        "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele download.")
        << c.key;
  }
  // The comparison comes before the transfer, so none of the six attempts asked for the file.
  EXPECT_EQ(server.count(file_path("0.1.25")), 0u);
  // With no release left in the feed there is nothing to compare, and the message says so instead
  // of speaking of a change.
  server.set(feed_path, {.body = R"({"schema":1,"releases":[]})"});
  EXPECT_EQ(fetch(release).error(), "Er is geen nieuwere update beschikbaar");
}

TEST_F(Downloading, AFailedTransferLeavesNothingBehind) {
  const std::string content = content_of(200'000);
  struct Case {
    const char* name;
    UpdateServer::Answer file;
    std::optional<std::string> sha;
    const char* expected;
  };
  // Content is 200,000 bytes. One byte too many is refused on the declared length when there is
  // one, and otherwise while reading. One byte too few without a length can only be seen in the
  // digest. The 500 answer carries the full, correct content, so the status alone must stop it.
  const Case cases[] = {
      {"500", {.status = 500, .body = content}, std::nullopt, "Downloadserver tijdelijk niet beschikbaar"},
      {"wrong length",
       {.body = content + "x", .declared_length = content.size() + 1},
       std::nullopt,
       "De ontvangen bestandsgrootte wijkt af; update niet bewaard"},
      {"one byte more in chunks",
       {.body = content + "x", .form = Body::chunked},
       std::nullopt,
       "Download groter dan verwacht; update niet bewaard"},
      {"one byte more without length",
       {.body = content + "x", .form = Body::without_length},
       std::nullopt,
       "Download groter dan verwacht; update niet bewaard"},
      {"another digest",
       {.body = content},
       sha256_hex("other"),
       "Bestandscontrole mislukt; update niet bewaard"},
      {"fewer bytes",
       {.body = content.substr(1), .form = Body::chunked},
       std::nullopt,
       "Bestandscontrole mislukt; update niet bewaard"},
      {"dropped body",
       {.body = content, .form = Body::dropped, .cut_after = 70'000},
       std::nullopt,
       "Download onderbroken"},
  };
  // The folder is shared by all cases, so something left behind by one would also make the checks
  // of the next fail.
  for (const auto& c : cases) {
    const Json release = publish(content, "0.1.25", c.file, c.sha);
    EXPECT_EQ(fetch(release).error(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(folder / "VOSTEL_recorder_0.1.25.zip")) << c.name;
    EXPECT_EQ(part_files(folder), 0u) << c.name;
    EXPECT_FALSE(fs::exists(folder / receipts_file)) << c.name;
  }
}

TEST_F(Downloading, AForeignEntryAtTheTargetIsNeverOverwritten) {
  const std::string content = content_of(5000);
  const Json release = publish(content);
  const fs::path target = folder / "VOSTEL_recorder_0.1.25.zip";
  fs::create_directories(folder);

  // Four kinds of entry take the target's name in turn. Each must give the same refusal and still
  // be there afterwards, and each is removed before the next is made.
  write_file(target, "mine");
  EXPECT_EQ(fetch(release).error(), foreign);
  EXPECT_EQ(read_file(target), "mine");
  fs::remove(target);

  // The link points at nothing, so a test that follows links would call the name free. The link
  // itself must count as an entry.
  fs::create_symlink(folder / "nowhere", target);
  EXPECT_EQ(fetch(release).error(), foreign);
  EXPECT_TRUE(fs::is_symlink(target));
  fs::remove(target);

  fs::create_directory(target);
  EXPECT_EQ(fetch(release).error(), foreign);
  EXPECT_TRUE(fs::is_directory(target));
  fs::remove(target);

  {
    // Opening a pipe for reading normally waits for a writer. The download therefore gets two
    // seconds, and releasing the pipe is the way out for a call that is stuck on it.
    vostel::testing::NamedPipe pipe(target);
    bool returned = vostel::testing::returns_within(
        std::chrono::seconds(2), [&] { EXPECT_EQ(fetch(release).error(), foreign); },
        [&] { pipe.release(); });
    EXPECT_TRUE(returned);
  }
  EXPECT_EQ(server.count(file_path("0.1.25")), 0u);
}

TEST_F(Downloading, StaleTemporaryFilesGoButARunningDownloadKeepsItsOwn) {
  fs::create_directories(folder);
  const fs::path stale = folder / ".vostel-update-0f8fad5b-d9cb-469f-a165-70867728950e.part";
  const fs::path stale_empty = folder / ".vostel-update-7c9e6679-7425-40de-944b-e07fc1f90ae7.part";
  const fs::path owned = folder / ".vostel-update-16fd2706-8baf-433b-82eb-8c7fada847da.part";
  // Has the prefix and the ending of a temporary file but no UUID between them, so the sweep must
  // leave it.
  const fs::path not_ours = folder / ".vostel-update-notes.part";
  const fs::path linked = folder / ".vostel-update-6ba7b810-9dad-11d1-80b4-00c04fd430c8.part";
  write_file(stale, content_of(5000));
  write_file(stale_empty, "");
  write_file(owned, "half");
  write_file(not_ours, "x");
  write_file(home / "elsewhere.txt", "x");
  fs::create_symlink(home / "elsewhere.txt", linked);
  // Another download still writing: it holds the lock on its temporary file.
  vostel::FileDescriptor writing(::open(owned.c_str(), O_WRONLY | O_CLOEXEC));
  // A flock lock belongs to the open file, not to the process, so this one stands in the way of
  // the download below although both run in the same process.
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);
#if defined(__linux__)
  // Neither a pipe nor another file that took a stale file's name while the sweep locked it is ours.
  const fs::path pipe = folder / ".vostel-update-9b2c4f1e-3d5a-4e6f-8a7b-1c2d3e4f5a6b.part";
  const fs::path replaced = folder / ".vostel-update-2e4d6f80-1a3c-4b5d-9e7f-0a1b2c3d4e5f.part";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  write_file(replaced, "stale");
  write_file(folder / "newer", "newer");
  // The descriptor's entry in /proc tells which file is about to be locked, and other files leave
  // the step armed. After the rename the lock lands on the old file while the name leads to
  // "newer", so a sweep that removed by name without looking again would delete the wrong one.
  Arm replace(before_flock, [&](int fd, int) {
    if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd)) != replaced) return false;
    fs::rename(folder / "newer", replaced);
    return true;
  });
  // Following the link would open the file it points at.
  vostel::FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // Set after elsewhere.txt was written, so the test's own opening of it is not recorded.
  ASSERT_GE(::inotify_add_watch(watch.get(), (home / "elsewhere.txt").c_str(), IN_OPEN), 0);
#endif

  const auto result = fetch(publish(content_of(1000)));
  ASSERT_TRUE(result) << result.error();
#if defined(__linux__)
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(read_file(replaced), "newer");
  // Room for one event with the longest possible name. With a buffer too small for a waiting event
  // the read would fail as well, and look just like no event.
  alignas(inotify_event) char seen[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_LT(::read(watch.get(), seen, sizeof seen), 0);
#endif
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_empty));
  ASSERT_TRUE(fs::exists(owned));
  EXPECT_EQ(read_file(owned), "half");
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(home / "elsewhere.txt"));
}

TEST_F(Downloading, TwoDownloadsAtOnceLeaveEachOthersFileAlone) {
  const std::string content = content_of(300'000);
  // The server holds the answer after 100,000 of the 300,000 bytes, which keeps both downloads in
  // the middle of their transfer until release_held.
  const Json release =
      publish(content, "0.1.25", {.body = content, .form = Body::held, .cut_after = 100'000});
  Result<Json> first = vostel::fail("not run");
  Result<Json> second = vostel::fail("not run");
  std::thread running([&] { first = fetch(release); });
  std::thread starting;
  if (eventually([&] { return part_files(folder) == 1; })) {
    starting = std::thread([&] { second = fetch(release); });
    // The second start swept the folder and the first download's file is still there beside its own.
    EXPECT_TRUE(eventually([&] { return part_files(folder) == 2; }));
  } else {
    // Recorded without leaving the test: returning here would destroy a thread that was not
    // joined, which ends the whole program.
    ADD_FAILURE() << "the first download made no temporary file";
  }
  server.release_held();
  running.join();
  if (starting.joinable()) starting.join();
  // Exactly one succeeds, and which one is left open. The other finds the name taken at the end
  // and gets the refusal for an existing file, although the content is the same.
  ASSERT_NE(static_cast<bool>(first), static_cast<bool>(second));
  const auto& lost = first ? second : first;
  EXPECT_EQ(lost.error(), foreign);
  EXPECT_EQ(read_file(folder / "VOSTEL_recorder_0.1.25.zip"), content);
  EXPECT_EQ(part_files(folder), 0u);
}

#if defined(__linux__)
// What another download's sweep does to a temporary file: it removes it when nobody holds its lock.
bool swept_by_another_download(const fs::path& part) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a pipe.
  vostel::FileDescriptor file(::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // LOCK_NB makes a lock held by a running download an immediate failure. When this runs inside a
  // flock step, the call passes through the replaced flock without starting the step again.
  if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlink(part.c_str()) == 0;
}

TEST_F(Downloading, AnotherDownloadsSweepNeverTakesTheFileOfARunningOne) {
  const std::string content = content_of(5000);
  const Json release = publish(content);
  const fs::path target = folder / "VOSTEL_recorder_0.1.25.zip";
  // The sweep comes between making the file and locking it, or between the last write and the rename.
  struct Case {
    const char* moment;
    bool before_the_lock;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"before the lock", true, "Tijdelijk updatebestand kon niet worden gemaakt"},
                        {"before the rename", false, std::nullopt}};
  // Both steps are armed in each round and look at the case to decide whether to act. They are
  // disarmed at the end of the round, before the next pair is set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    std::optional<bool> swept;
    Arm locking(before_flock, [&](int fd, int operation) {
      // Accepts only the plain exclusive lock, so an attempt with LOCK_NB, as a sweep makes, does
      // not use up the step.
      if (!c.before_the_lock || operation != LOCK_EX) return false;
      // Nobody holds the lock yet, so the file is removed here. The download then locks a file
      // that has no name any more and must notice that rather than write on into it.
      swept = swept_by_another_download(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      return true;
    });
    Arm renaming(before_rename, [&](const char* from) {
      if (c.before_the_lock) return false;
      // The lock must still be held at the moment of the rename, so this attempt has to fail.
      swept = swept_by_another_download(from);
      return true;
    });
    const auto result = fetch(release);
    // Shows that the step was reached. Without it the second case would pass even if the download
    // never made the call.
    ASSERT_TRUE(swept.has_value());
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_FALSE(fs::exists(target));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*swept);
      EXPECT_EQ(read_file(target), content);
      // Frees the name, as a good file left here would be reported as already downloaded in a
      // later round, with no lock or rename to test.
      fs::remove(target);
    }
    EXPECT_EQ(part_files(folder), 0u);
  }
}
#endif

TEST_F(Downloading, AFileThatAppearsDuringTheTransferIsKept) {
  const std::string content = content_of(300'000);
  const Json release =
      publish(content, "0.1.25", {.body = content, .form = Body::held, .cut_after = 100'000});
  const fs::path target = folder / "VOSTEL_recorder_0.1.25.zip";
  Result<Json> result = vostel::fail("not run");
  std::thread running([&] { result = fetch(release); });
  // A failed wait still lets the download go and joins it.
  const bool started = eventually([&] { return part_files(folder) == 1; });
  // The name was free when the download began, so a look at the start is not enough: the final
  // move itself must refuse to replace a file.
  if (started) write_file(target, "appeared meanwhile");
  server.release_held();
  running.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), foreign);
  EXPECT_EQ(read_file(target), "appeared meanwhile");
  EXPECT_EQ(part_files(folder), 0u);
  EXPECT_FALSE(fs::exists(folder / receipts_file));
}

TEST_F(Downloading, ADeletedDownloadIsFetchedAgainWithOneReceipt) {
  const Json release = publish(content_of(1000));
  ASSERT_TRUE(fetch(release));
  fs::remove(folder / "VOSTEL_recorder_0.1.25.zip");
  const auto again = fetch(release);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("alreadyDownloaded"), false);
  // The second download replaces the receipt for the same name rather than adding another.
  EXPECT_EQ(receipts().at("files").size(), 1u);
  EXPECT_EQ(server.count(file_path("0.1.25")), 2u);
}

TEST_F(Downloading, PruningKeepsWhatIsYoungOrChangedByTheUser) {
  fs::create_directories(folder);
  const std::string old_content = content_of(2000, 'b');
  const std::string old_sha = sha256_hex(old_content);
  auto receipt = [&](const std::string& name) {
    // Every receipt gives the same digest and 2000 bytes. The altered file is 2000 bytes long too,
    // so only its digest sets it apart.
    return Json{{"name", name}, {"sha256", old_sha}, {"size", 2000}, {"version", "0.1.1"}};
  };
  write_file(folder / "VOSTEL_recorder_0.1.10.zip", old_content);
  write_file(folder / "VOSTEL_recorder_0.1.11.zip", content_of(2000, 'c'));
  write_file(folder / "VOSTEL_recorder_0.1.12.zip", old_content);
  // The limit is 2,592,000 seconds, or 30 days. 0.1.10 and 0.1.11 are a minute past it and 0.1.12
  // is ten minutes short. Of the two old ones only 0.1.10 still matches its receipt and may go.
  age(folder / "VOSTEL_recorder_0.1.10.zip", std::chrono::seconds(2'592'000 + 60));
  age(folder / "VOSTEL_recorder_0.1.11.zip", std::chrono::seconds(2'592'000 + 60));
  age(folder / "VOSTEL_recorder_0.1.12.zip", std::chrono::seconds(2'592'000 - 600));
  // Four entries the receipts must lose: one of another app, one with size 0, one whose digest is
  // not hexadecimal and, in the list below, a bare number.
  Json other = receipt("VOSTEL_zevu_0.1.1.zip");
  Json empty = receipt("VOSTEL_recorder_0.1.13.zip");
  empty["size"] = 0;
  Json not_hex = receipt("VOSTEL_recorder_0.1.14.zip");
  not_hex["sha256"] = std::string(64, 'x');
  write_file(
      folder / receipts_file,
      json::write_compact(
          Json{{"schema", 1},
               {"files",
                {receipt("VOSTEL_recorder_0.1.10.zip"), other, receipt("VOSTEL_recorder_0.1.11.zip"), empty,
                 5, not_hex, receipt("VOSTEL_recorder_0.1.12.zip"), receipt("VOSTEL_recorder_0.1.9.zip")}}}));

  ASSERT_TRUE(fetch(publish(content_of(1000))));
  EXPECT_FALSE(fs::exists(folder / "VOSTEL_recorder_0.1.10.zip"));
  EXPECT_TRUE(fs::exists(folder / "VOSTEL_recorder_0.1.11.zip"));
  EXPECT_TRUE(fs::exists(folder / "VOSTEL_recorder_0.1.12.zip"));
  std::vector<std::string> names;
  // Kept in a variable because receipts() returns a temporary, and a loop straight over its
  // "files" member would read it after it was destroyed.
  const Json kept = receipts();
  for (const Json& entry : kept.at("files")) names.push_back(entry.at("name"));
  // The order of the old entries is kept and the new download comes last. 0.1.9 stays although no
  // such file was made: a missing file does not drop its receipt.
  EXPECT_EQ(names, (std::vector<std::string>{"VOSTEL_recorder_0.1.11.zip", "VOSTEL_recorder_0.1.12.zip",
                                             "VOSTEL_recorder_0.1.9.zip", "VOSTEL_recorder_0.1.25.zip"}));
}

TEST_F(Downloading, AndroidKeepsOnlyTheNewestDownloadFolders) {
  app = "dovedovo";
  platform = "android";
  fs::create_directories(folder);
  // Never candidates: a second file, an "update.apk" that is a folder or a link.
  const fs::path two = folder / "update-0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(two);
  write_file(two / "update.apk", "x");
  write_file(two / "notes.txt", "x");
  const fs::path inner = folder / "update-7c9e6679-7425-40de-944b-e07fc1f90ae7";
  fs::create_directories(inner / "update.apk");
  const fs::path linked = folder / "update-16fd2706-8baf-433b-82eb-8c7fada847da";
  fs::create_directories(linked);
  fs::create_symlink(two / "update.apk", linked / "update.apk");
  // At 90 days these are far older than the four downloads, so they would be the first to go if
  // they counted as candidates. Aged only now because adding an entry to a folder renews its time.
  for (const auto& path : {two, inner, linked}) age(path, std::chrono::seconds(86400 * 90));

  std::vector<fs::path> made;
  for (int round = 0; round < 4; ++round) {
    const std::string version_text = "2.0." + std::to_string(round);
    const auto result = fetch(publish(content_of(1000 + round), version_text));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("alreadyDownloaded"), false);
    const fs::path path = result->at("path").get<std::string>();
    EXPECT_EQ(path.filename(), "update.apk");
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("update-"));
    made.push_back(path.parent_path());
    // The folders become 10, 9, 8 and 7 hours old, which fixes their order without waiting. When
    // the fourth download runs, the first folder is the oldest of four and goes, leaving three.
    age(path.parent_path(), std::chrono::seconds(3600 * (10 - round)));
  }
  EXPECT_FALSE(fs::exists(made[0]));
  for (int round = 1; round < 4; ++round) EXPECT_TRUE(fs::exists(made[round] / "update.apk")) << round;
  for (const auto& path : {two, inner, linked}) EXPECT_TRUE(fs::exists(path)) << path;
  // Android downloads are found by their folders and leave no receipts.
  EXPECT_FALSE(fs::exists(folder / receipts_file));
}

TEST_F(Downloading, TheDownloadGoesThroughTheGatewayWithoutItsFlags) {
  GatewayPeer gateway;
  // Written under the temporary home before publish, so the check and the download can both find
  // the gateway there.
  gateway.write_endpoint_file(home.path(), std::string(64, 'c'));
  const Json release = publish(content_of(1000));
  // Taken after publish, so the connections of its own check are not counted with those of the
  // download.
  const auto before = gateway.connects().size();
  ASSERT_TRUE(fetch(release));
  const auto connects = gateway.connects();
  ASSERT_EQ(connects.size(), before + 2);  // the forced re-check and the file
  EXPECT_FALSE(connects.back().has("x-vostel-direct-only"));
  EXPECT_FALSE(connects.back().has("x-vostel-oxli"));
  EXPECT_EQ(connects.back().line, "CONNECT " + server.host() + " HTTP/1.1");
}

// Run in a child that an alarm ends: a check that reads for ever fails the test instead of hanging it.
TEST(UpdatesDownloadTest, TheAlreadyDownloadedCheckReadsNothingButARegularFileOfTheSize) {
  // In this style the child starts the test program anew and runs this test again up to the exit
  // statement, instead of continuing from a fork in a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string content = content_of(1000);
  const Json release = {{"size", 1000}, {"sha256", sha256_hex(content)}};
  write_file(dir / "right.zip", content);
  // A link is followed here, and what counts is the file behind it: a link to the right file
  // passes and one to a device does not.
  fs::create_symlink(dir / "right.zip", dir / "link to right.zip");
  fs::create_symlink("/dev/zero", dir / "zero.zip");
  fs::create_directory(dir / "folder.zip");
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  // One tebibyte, 2^40 bytes, that takes hardly any disk space. Reading it through would outlast
  // the alarm, so the size has to rule it out first.
  vostel::testing::write_sparse(dir / "huge.zip", std::uintmax_t{1} << 40);
  write_file(dir / "longer.zip", content + "x");
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {{"right.zip", true},   {"link to right.zip", true}, {"zero.zip", false},
                        {"folder.zip", false}, {"pipe.zip", false},         {"huge.zip", false},
                        {"longer.zip", false}};
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    EXPECT_EXIT(
        {
          ::alarm(20);
          std::_Exit(verified(path, release) ? 1 : 2);
        },
        ::testing::ExitedWithCode(c.expected ? 1 : 2), "")
        << c.name;
  }
  // A device that reads as empty is no release of no bytes either.
  const Json empty = {{"size", 0}, {"sha256", sha256_hex("")}};
  fs::create_symlink("/dev/null", dir / "null.zip");
  EXPECT_EXIT(
      {
        ::alarm(20);
        std::_Exit(verified(dir / "null.zip", empty) ? 1 : 2);
      },
      ::testing::ExitedWithCode(2), "");
}

#if defined(__linux__)
// The file changes right after its size was taken: what is read then is not the file that was measured.
TEST(UpdatesDownloadTest, TheAlreadyDownloadedCheckTrustsNoChangeAfterItTookTheSize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string content = content_of(1000);
  const Json release = {{"size", 1000}, {"sha256", sha256_hex(content)}};
  struct Case {
    const char* name;
    std::string before;
    std::function<void(const fs::path&)> change;
  };
  // The first file measures 999 bytes and gets its last byte afterwards, so its content would
  // match the digest while the measured size does not. The second measures the right 1000 and is
  // then stretched to 2^42 bytes, so reading has to stop by itself and not wait for the end.
  const Case cases[] = {
      {"grows to the release", content.substr(0, 999),
       [&](const fs::path& file) {
         vostel::FileDescriptor out(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_EQ(::write(out.get(), &content.back(), 1), 1);
       }},
      {"grows without end", content,
       [](const fs::path& file) { ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 42), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "VOSTEL_recorder_0.1.25.zip";
    write_file(file, c.before);
    // Taken with stat, which is not replaced above, to know the file again inside the step.
    struct stat measured {};
    ASSERT_EQ(::stat(file.c_str(), &measured), 0);
    EXPECT_EXIT(
        {
          ::alarm(20);
          Arm changing(after_fstat, [&](const struct stat& info) {
            // Inode and device together identify the file, so an fstat on any other file leaves
            // the step armed. In the second case a step that never ran would let the unchanged
            // file pass, and the test would fail.
            if (info.st_ino != measured.st_ino || info.st_dev != measured.st_dev) return false;
            c.change(file);
            return true;
          });
          std::_Exit(verified(file, release) ? 1 : 2);
        },
        ::testing::ExitedWithCode(2), "")
        << c.name;
  }
}
#endif

TEST(UpdatesDownloadTest, ReceiptNamesWithControlCharactersAreRefused) {
  TempDir dir;
  const std::string content = content_of(2000);
  auto receipt = [&](const std::string& name) {
    return Json{{"name", name}, {"sha256", sha256_hex(content)}, {"size", 2000}, {"version", "0.1.1"}};
  };
  // Cut at the NUL, the name would point at this file, which no receipt names.
  write_file(dir / "VOSTEL_recorder_", content);
  // Sixty days, twice the limit, so age would not protect this file if a receipt were taken to
  // name it.
  age(dir / "VOSTEL_recorder_", std::chrono::seconds(2'592'000 * 2));
  // The length is given because a string made from the literal alone would end at the NUL: 16
  // characters, the NUL and "x.zip" make 22. The last name holds a control character above ASCII,
  // so a look at the low codes alone would miss it.
  const std::vector<std::string> refused = {std::string("VOSTEL_recorder_\0x.zip", 22),
                                            "VOSTEL_recorder_\nx.zip",
                                            "VOSTEL_recorder_\tx.zip",
                                            "VOSTEL_recorder_\x1b.zip",
                                            "VOSTEL_recorder_\x7f.zip",
                                            "VOSTEL_recorder_\u0085.zip"};
  std::vector<Json> files;
  for (const auto& name : refused) files.push_back(receipt(name));
  files.push_back(receipt("VOSTEL_recorder_0.1.1.zip"));
  write_file(dir / receipts_file, json::write_compact(Json{{"schema", 1}, {"files", files}}));

  const auto kept = receipt_entries(dir.path(), "recorder");
  // The one proper entry is kept although its file does not exist, so the others were dropped for
  // their names.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].at("name"), "VOSTEL_recorder_0.1.1.zip");
  for (const auto& name : refused) EXPECT_FALSE(managed_name("recorder", name)) << name;
  prune_old_desktop("recorder", dir.path());
  EXPECT_EQ(read_file(dir / "VOSTEL_recorder_"), content);
}

// The proxies lead nowhere: a check or a download that took one would fail.
TEST_F(Downloading, NoProxyFromTheEnvironmentIsUsed) {
  vostel::testing::ClosedPort proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings of each variable are set, and the exceptions are cleared, because a no_proxy
  // that covers the host would hide a proxy being used.
  Environment proxies{{"https_proxy", address},   {"HTTPS_PROXY", address},  {"http_proxy", address},
                      {"HTTP_PROXY", address},    {"all_proxy", address},    {"ALL_PROXY", address},
                      {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  const auto result = fetch(publish(content_of(1000)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server.count(file_path("0.1.25")), 1u);
}

TEST(UpdatesDownloadTest, FileNamesFollowTheAppVersionAndPlatform) {
  struct Case {
    const char* app;
    const char* version;
    const char* platform;
    const char* expected;
  };
  // The last column is either the file name or the error text. A version needs its three parts,
  // but a leading zero is kept as written, and a known app on an unknown platform has its own
  // message.
  const Case cases[] = {
      {"recorder", "0.2.0", "mac", "VOSTEL_recorder_0.2.0.zip"},
      {"zevu", "01.2.3", "windows", "VOSTEL_zevu_01.2.3.exe"},
      {"dovedovo", "1.0.0", "android", "update.apk"},
      {"recorder", "0.2.0", "linux", "Geen download voor dit apparaat"},
      {"other", "0.2.0", "mac", "App-update niet herkend"},
      {"recorder", "0.2", "mac", "App-update niet herkend"},
      {"recorder", "", "mac", "App-update niet herkend"},
  };
  for (const auto& c : cases) {
    const auto name = expected_filename(c.app, c.version, c.platform);
    EXPECT_EQ(name ? *name : name.error(), c.expected) << c.app << " " << c.version << " " << c.platform;
  }
  EXPECT_TRUE(managed_name("recorder", "VOSTEL_recorder_0.2.0.zip"));
  // Only the app prefix, the ending and the characters count here: the part between need not be a
  // version. Letters outside ASCII are allowed as long as they are valid UTF-8.
  EXPECT_TRUE(managed_name("recorder", "VOSTEL_recorder_x.exe"));
  EXPECT_FALSE(managed_name("recorder", "VOSTEL_zevu_0.2.0.zip"));
  EXPECT_FALSE(managed_name("recorder", "VOSTEL_recorder_0.2.0.apk"));
  EXPECT_FALSE(managed_name("recorder", "VOSTEL_recorder_a\\b.zip"));
  EXPECT_FALSE(managed_name("recorder", "update.apk"));
  EXPECT_TRUE(managed_name("recorder", "VOSTEL_recorder_\u00e9\u00e9n.zip"));
  // Not UTF-8: a lone byte, an overlong slash, a surrogate, a cut sequence, past U+10FFFF.
  for (const char* name :
       {"VOSTEL_recorder_\xff.zip", "VOSTEL_recorder_\xc0\xaf.zip", "VOSTEL_recorder_\xed\xa0\x80.zip",
        "VOSTEL_recorder_\xe2\x82.zip", "VOSTEL_recorder_\xf4\x90\x80\x80.zip"})
    EXPECT_FALSE(managed_name("recorder", name)) << name;
}

TEST(UpdatesDownloadTest, RecordingRefusesNamesItDoesNotManage) {
  TempDir dir;
  const Json release = {{"size", 1}, {"sha256", std::string(64, 'a')}, {"version", "1.0.0"}};
  // A name outside the app's own pattern and a name that is not valid UTF-8 give different
  // messages, and neither attempt may create the receipts file.
  EXPECT_EQ(record_owned_download(dir.path(), "recorder", dir / "other.zip", release).error(),
            "Updatebestand buiten de beheerde downloadmap");
  EXPECT_EQ(record_owned_download(dir.path(), "recorder", dir / "VOSTEL_recorder_\xff.zip", release).error(),
            "Updatebestandsnaam ongeldig");
  EXPECT_FALSE(fs::exists(dir / receipts_file));
  // Something other than an object comes back unchanged, without a path. In an object, a path byte
  // that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, so that the result can still be written
  // as JSON.
  EXPECT_EQ(returned_release(Json::array(), dir / "x"), Json::array());
  EXPECT_EQ(returned_release(Json::object(), fs::path("/a\xff")).at("path"), "/a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vostel_network::updates
