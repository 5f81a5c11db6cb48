/*
 * Checks how the launcher pairing is read, written, updated and shown, using real files in a
 * temporary folder for each case. Most tests put exact text in the main file, call one function
 * and compare the error or the file byte for byte, so the order of the keys and the spelling of
 * unknown values count as behaviour. The later tests build on that: remember reads the pairing,
 * checks it against a launcher that answered and writes it back, automatic picks a candidate by
 * comparing it with the stored pairing, and status turns the file into what may be shown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/special_files.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_core::launcher {
namespace {

using vostel::json::Json;
using vostel::json::Member;
using vostel::testing::Impostor;
using vostel::testing::InPlace;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;
namespace fs = std::filesystem;

// Mixed case on purpose: a reader or writer that changed the letters of the key would fail the
// byte comparisons below.
const std::string key = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string other_key = std::string(64, 'e');
const std::string mac_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string other_id = "0b1e2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The extra fields are pasted in as raw text and must bring their own leading comma. That lets a
// case repeat a key or use a wrong type, which a JSON writer might not allow. With no fields the
// result is the smallest pairing that reads.
std::string pairing(std::string_view fields) {
  return R"({"host":"mac.local","key":")" + key + "\"" + std::string(fields) + "}";
}

fs::path main_file(const TempDir& dir) {
  return dir / "reaper-launcher.json";
}

// The mask drops the file type and special bits, leaving the nine permission bits to compare with
// a value such as 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// A readable pairing padded with a further key to exactly `size` bytes.
std::string pairing_of_size(std::size_t size) {
  // The frame is the same text with an empty pad, and each x adds one byte, so the rest of the
  // size is filled exactly. The size must not be below that of the frame, or the unsigned
  // subtraction wraps around.
  const std::string frame = pairing(R"(,"pad":"")");
  return pairing(R"(,"pad":")" + std::string(size - frame.size(), 'x') + "\"");
}

TEST(LauncherConfig, APairingWithOnlyHostAndKeyReadsAsALegacyPairing) {
  TempDir dir;
  write_file(main_file(dir), pairing(""));
  auto config = read_config(dir.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "mac.local");
  EXPECT_EQ(config->key, key);
  EXPECT_EQ(config->host_id, "");
  EXPECT_EQ(config->name, "");
  EXPECT_TRUE(config->addresses.empty());
  EXPECT_TRUE(config->further.empty());

  // Without a host_id the pairing is configured but counts as legacy and not as verified.
  EXPECT_EQ(launcher::status(dir.path()),
            Json::parse(R"({"candidates":[],"configured":true,"error":"","host":"mac.local",
      "host_id":"","legacy":true,"name":"","searching":false,"verified":false})"));
}

TEST(LauncherConfig, ReadsEveryFieldAndKeepsTheHostAsStored) {
  TempDir dir;
  write_file(main_file(dir),
             R"({"version":2,"addresses":["10.0.0.5","mac.lan"],"name":"Studio","host_id":")" + mac_id +
                 R"(","key":")" + key + R"(","host":" mac.local ","app":{"z":1,"a":[true]}})");
  auto config = read_config(dir.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, " mac.local ");
  EXPECT_EQ(config->host_id, mac_id);
  EXPECT_EQ(config->name, "Studio");
  EXPECT_EQ(config->addresses, (std::vector<std::string>{"10.0.0.5", "mac.lan"}));
  // Keys the reader does not know are kept with the text of their value, sorted by key: the file
  // has version first and app last, the list has them the other way round.
  EXPECT_EQ(config->further, (std::vector<Member>{{"app", R"({"z":1,"a":[true]})"}, {"version", "2"}}));
}

TEST(LauncherConfig, RefusesWhatIsNotAValidPairing) {
  const std::string invalid(invalid_pairing);
  const std::string sixteen =
      R"(,"addresses":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"])";
  struct Case {
    std::string content;
    std::optional<std::string> error;  // empty when the pairing reads
  };
  // The limits are tested from both sides. A key has exactly 64 hexadecimal digits, so 63 and 65
  // fail and 64 capitals pass. Sixteen addresses pass; cutting the closing bracket and adding "q"
  // makes seventeen, which fail. 63 arrays inside the outer object pass and 64 do not. The text
  // after the zero byte is given with its length, since a plain literal would end at that byte; it
  // shows that the reader looks beyond it.
  const Case cases[] = {
      {pairing(""), {}},
      {R"({"host":"mac.local","key":")" + std::string(63, 'a') + "\"}", invalid},
      {R"({"host":"mac.local","key":")" + std::string(65, 'a') + "\"}", invalid},
      {R"({"host":"mac.local","key":")" + std::string(63, 'a') + "g\"}", invalid},
      {R"({"host":"mac.local","key":")" + std::string(64, 'F') + "\"}", {}},
      {R"({"key":")" + key + "\"}", invalid},
      {R"({"host":"mac.local"})", invalid},
      {pairing(R"(,"host":"mac.local")"), invalid},
      {pairing(R"(,"key":")" + key + "\""), invalid},
      {pairing(R"(,"host_id":"","host_id":"")"), invalid},
      {pairing(R"(,"name":"a","name":"a")"), invalid},
      {pairing(R"(,"addresses":[],"addresses":[])"), invalid},
      {R"({"host":1,"key":")" + key + "\"}", invalid},
      {R"({"host":"mac.local","key":null})", invalid},
      {pairing(R"(,"host_id":5)"), invalid},
      {pairing(R"(,"name":["Studio"])"), invalid},
      {pairing(R"(,"addresses":"mac.lan")"), invalid},
      {pairing(R"(,"addresses":[1])"), invalid},
      {pairing(R"(,"host_id":"6f9619ff8b86d011b42d00c04fc964ff")"), {}},
      {pairing(R"(,"host_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}")"), {}},
      {pairing(R"(,"host_id":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff")"), {}},
      {pairing(R"(,"host_id":"studio-mac")"), invalid},
      {pairing(sixteen), {}},
      {pairing(sixteen.substr(0, sixteen.size() - 1) + R"(,"q"])"), invalid},
      {pairing(R"(,"further":null)"), {}},
      // Only the five named keys must not repeat.
      {pairing(R"(,"app":{"a":1,"a":2})"), {}},
      {pairing(R"(,"v":1,"v":2)"), {}},
      {pairing(R"(,"app":)" + std::string(63, '[') + std::string(63, ']')), {}},
      {pairing(R"(,"app":)" + std::string(64, '[') + std::string(64, ']')), invalid},
      {pairing("") + std::string("\0garbage", 8), invalid},
      {"\xEF\xBB\xBF" + pairing(""), invalid},
      {R"(["mac.local",")" + key + "\"]", invalid},
      {"", invalid},
      {pairing("").substr(1), invalid},
      {R"({"host":"my_mac","key":")" + key + "\"}", std::string(host_refused)},
      // The host rule is checked before the key.
      {R"({"host":"my_mac","key":"short"})", std::string(host_refused)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(main_file(dir), c.content);
    auto config = read_config(dir.path());
    if (c.error) {
      ASSERT_FALSE(config) << c.content;
      EXPECT_EQ(config.error(), *c.error) << c.content;
    } else {
      EXPECT_TRUE(config) << c.content << ": " << config.error();
    }
  }
}

// The limit is on the whole file, so the content is a pairing that would read at any smaller size
// and only its padding differs.
TEST(LauncherConfig, ReadsAFileOfAtMost8192Bytes) {
  struct Case {
    std::size_t size;
    bool readable;
  };
  for (const Case c : {Case{8192, true}, Case{8193, false}}) {
    TempDir dir;
    const std::string content = pairing_of_size(c.size);
    ASSERT_EQ(content.size(), c.size);
    write_file(main_file(dir), content);
    auto config = read_config(dir.path());
    EXPECT_EQ(config.has_value(), c.readable) << c.size;
    if (!c.readable) {
      EXPECT_EQ(config.error(), invalid_pairing);
    }
  }
}

TEST(LauncherConfig, FallsBackToThePreviousCopyOnlyWhenTheMainFileIsMissing) {
  const std::string good = pairing(R"(,"name":"Vorige")");
  struct Case {
    const char* what;
    std::optional<std::string> main;  // "/" makes it a folder
    std::optional<std::string> previous;
    std::optional<std::string> error;  // empty when the previous copy's pairing is read
  };
  // A main file that is there but cannot be used hides the previous copy: damaged text gives the
  // invalid error, and a folder under that name gives the not-paired one.
  const Case cases[] = {
      {"missing main, valid previous", {}, good, {}},
      {"damaged main, valid previous", "{\"host\":", good, std::string(invalid_pairing)},
      {"unreadable main, valid previous", "/", good, std::string(not_paired)},
      {"missing main, damaged previous", {}, "[]", std::string(invalid_pairing)},
      {"neither file", {}, {}, std::string(not_paired)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A folder exists under the name but cannot be read as a file, which works for any user,
    // unlike taking away read permission.
    if (c.main == "/") {
      fs::create_directory(main_file(dir));
    } else if (c.main) {
      write_file(main_file(dir), *c.main);
    }
    if (c.previous) write_file(dir / "reaper-launcher.previous", *c.previous);
    auto config = read_config(dir.path());
    if (c.error) {
      ASSERT_FALSE(config) << c.what;
      EXPECT_EQ(config.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(config) << c.what << ": " << config.error();
      EXPECT_EQ(config->name, "Vorige") << c.what;
    }
    // Reading must not repair: the damaged text stays in place even with a good previous copy
    // beside it.
    if (c.main && c.main != "/") {
      EXPECT_EQ(read_file(main_file(dir)), *c.main) << "never replaced: " << c.what;
    }
  }
}

TEST(LauncherConfig, WritesTheNamedKeysInOrderThenTheFurtherKeysSorted) {
  TempDir dir;
  // The further keys are handed over with version before app and must come out sorted. The host
  // keeps its blanks, and the accented name is written as UTF-8 and not as escapes.
  Config config{" mac.local ",
                key,
                mac_id,
                "Studio \xc3\xa9\xc3\xa9n",
                {"10.0.0.5", "mac.lan"},
                {{"version", "2"}, {"app", R"({"z":1,"a":[1.5,null]})"}}};
  ASSERT_TRUE(write_config(dir.path(), config));
  EXPECT_EQ(read_file(main_file(dir)), R"({"host":" mac.local ","key":")" + key + R"(","host_id":")" +
                                           mac_id +
                                           R"(","name":"Studio één","addresses":["10.0.0.5","mac.lan"],)"
                                           R"("app":{"z":1,"a":[1.5,null]},"version":2})");
  // The temporary name must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir / "reaper-launcher.tmp"));
}

TEST(LauncherConfig, FurtherKeysAreWrittenBackExactlyAsTheyWereRead) {
  TempDir dir;
  // These values would change if they were parsed and printed again: an integer too large for 64
  // bits, 1.50, -0, an escaped letter and a repeated member. The two alpha entries must also keep
  // their order, so the sorting may look at the key alone.
  const std::string further =
      R"("zeta":{"b":1,"a":[18446744073709551616123,1.50,-0]},"alpha":{"k":1,"k":"\u00e9"},"alpha":2)";
  write_file(main_file(dir), R"({"host":"10.0.0.5","key":")" + key + R"(",)" + further + "}");
  // Goes through a full read and write, the way an unknown key has to survive when a Mac moves.
  ASSERT_TRUE(remember(dir.path(), Resolved{"192.168.1.20", mac_id, "Studio", key}));
  EXPECT_EQ(
      read_file(main_file(dir)),
      R"({"host":"192.168.1.20","key":")" + key + R"(","host_id":")" + mac_id +
          R"(","name":"Studio","addresses":["192.168.1.20","10.0.0.5"],)"
          R"("alpha":{"k":1,"k":"\u00e9"},"alpha":2,"zeta":{"b":1,"a":[18446744073709551616123,1.50,-0]}})");

  // Blanks between the tokens of a further value go; the compact form has none.
  write_file(main_file(dir), pairing(R"(, "app" : { "b" : [ 1 , " x " ] } )"));
  // The blanks inside the string " x " belong to the value and stay.
  ASSERT_TRUE(write_config(dir.path(), *read_config(dir.path())));
  EXPECT_EQ(read_file(main_file(dir)), R"({"host":"mac.local","key":")" + key +
                                           R"(","host_id":"","name":"","addresses":[],)"
                                           R"("app":{"b":[1," x "]}})");
}

TEST(LauncherConfig, ARewriteLeavesTheKeyReadableByTheOwnerOnly) {
  TempDir dir;
  write_file(main_file(dir), pairing(""));
  // Starts with a file others can read, to show that a rewrite narrows the permissions and does
  // not carry the old ones over.
  ASSERT_EQ(::chmod(main_file(dir).c_str(), 0644), 0);
  auto config = read_config(dir.path());
  ASSERT_TRUE(config) << config.error();
  // Under this mask an ordinarily created file usually ends up as 0644, so 0600 has to come from
  // the writer. Setting it here also makes the result independent of the mask the tests were
  // started with.
  const mode_t old_mask = ::umask(022);
  auto written = write_config(dir.path(), *config);
  ::umask(old_mask);
  // Checked only after the old mask is back, because a failed ASSERT leaves the test at once and
  // later tests would run with the changed mask.
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(main_file(dir)), 0600u);
}

TEST(LauncherConfig, RefusesToSaveWhatItCannotWriteAndLeavesTheFileAlone) {
  const auto with_name = [](std::string name) {
    return Config{"mac.local", key, "", std::move(name), {}, {}};
  };
  // Length of the file with an empty name: the fixed text plus the 64 characters of the key. A
  // name of 8192 minus this length makes a file of exactly 8192 bytes, since each n is written as
  // one byte.
  const std::size_t frame =
      std::string(R"({"host":"mac.local","key":"","host_id":"","name":"","addresses":[]})").size() + 64;
  struct Case {
    const char* what;
    Config config;
    std::optional<std::string> error;  // empty when the save succeeds
  };
  // Further values go out as they stand, so they have to be checked first. "[1" would break the
  // file, and 1,"w":2 is the sneakier one: pasted after "v": it gives valid JSON with a member
  // nobody asked for.
  const Case cases[] = {
      {"8192 bytes", with_name(std::string(8192 - frame, 'n')), {}},
      {"8193 bytes", with_name(std::string(8193 - frame, 'n')), std::string(pairing_too_large)},
      {"a name that is not UTF-8", with_name("Studio \xff"), std::string(pairing_not_saved)},
      {"a further value that is not JSON", Config{"mac.local", key, "", "", {}, {{"v", "[1"}}},
       std::string(pairing_not_saved)},
      {"a further value that is two members", Config{"mac.local", key, "", "", {}, {{"v", R"(1,"w":2)"}}},
       std::string(pairing_not_saved)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string before = pairing("");
    write_file(main_file(dir), before);
    auto written = write_config(dir.path(), c.config);
    if (!c.error) {
      ASSERT_TRUE(written) << c.what << ": " << written.error();
      EXPECT_EQ(fs::file_size(main_file(dir)), 8192u) << c.what;
      continue;
    }
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error(), *c.error) << c.what;
    EXPECT_EQ(read_file(main_file(dir)), before) << c.what;
    // A refused save leaves neither a temporary file nor a previous copy, so the folder looks as
    // if nothing was tried.
    EXPECT_FALSE(fs::exists(dir / "reaper-launcher.tmp")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "reaper-launcher.previous")) << c.what;
  }
}

TEST(LauncherConfig, RememberMovesThePairingToTheLauncherAndKeepsTheRest) {
  TempDir dir;
  write_file(main_file(dir),
             R"({"host":"10.0.0.5","key":")" + key + R"(","host_id":")" + mac_id +
                 R"(","name":"Oud","addresses":["mac.lan","192.168.1.20"],"zeta":[1],"alpha":{"b":2}})");
  // The new host moves from the end of the list to its front, mac.lan keeps its place and the old
  // host is added last. The name is replaced by the one the launcher gave.
  ASSERT_TRUE(remember(dir.path(), Resolved{"192.168.1.20", mac_id, "Studio", key}));
  EXPECT_EQ(read_file(main_file(dir)),
            R"({"host":"192.168.1.20","key":")" + key + R"(","host_id":")" + mac_id +
                R"(","name":"Studio","addresses":["192.168.1.20","mac.lan","10.0.0.5"],)"
                R"("alpha":{"b":2},"zeta":[1]})");
}

TEST(LauncherConfig, RememberKeepsTheAddressListShortAndFreshestFirst) {
  using Addresses = std::vector<std::string>;
  Addresses sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("10.0.0." + std::to_string(i + 1));
  Addresses sixteen_cut{"L"};
  sixteen_cut.insert(sixteen_cut.end(), sixteen.begin(), sixteen.begin() + 15);
  struct Case {
    const char* what;
    std::string old_host;
    Addresses before;
    Addresses after;  // the launcher answered at "L"
  };
  // An address already in the list is not added twice. L moves to the front from wherever it
  // stood, while an old host that is listed keeps its place, as in H, a becoming L, H, a.
  const Case cases[] = {
      {"first move", "H", {}, {"L", "H"}},
      {"launcher already listed", "H", {"a", "L", "b"}, {"L", "a", "b", "H"}},
      {"old host already listed", "H", {"H", "a"}, {"L", "H", "a"}},
      {"same host again", "L", {"a"}, {"L", "a"}},
      {"sixteen others", "H", sixteen, sixteen_cut},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_config(dir.path(), Config{c.old_host, key, mac_id, "Studio", c.before, {}}));
    ASSERT_TRUE(remember(dir.path(), Resolved{"L", mac_id, "Studio", key})) << c.what;
    auto config = read_config(dir.path());
    ASSERT_TRUE(config) << c.what << ": " << config.error();
    EXPECT_EQ(config->host, "L") << c.what;
    EXPECT_EQ(config->addresses, c.after) << c.what;
  }
}

TEST(LauncherConfig, RememberRefusesWhenThePairingChangedMeanwhile) {
  const std::string with_id = R"({"host":"mac.local","key":")" + key + R"(","host_id":")" + mac_id + "\"}";
  struct Case {
    const char* what;
    std::optional<std::string> content;
    Resolved launcher;
    std::optional<std::string> error;  // empty when the launcher is remembered
  };
  // The key is compared as text. The same digits in other letters are another key, because the
  // proofs are computed over the characters of the key. A pairing without identity accepts the Mac
  // that answered and takes over its host_id.
  const Case cases[] = {
      {"same pairing", with_id, {"L", mac_id, "Studio", key}, {}},
      {"another key", with_id, {"L", mac_id, "Studio", other_key}, std::string(pairing_changed)},
      {"the key in other letters",
       with_id,
       {"L", mac_id, "Studio", "0123456789ABCDEF" + key.substr(16)},
       std::string(pairing_changed)},
      {"another Mac", with_id, {"L", other_id, "Studio", key}, std::string(pairing_changed)},
      {"pairing without identity", pairing(""), {"L", other_id, "Studio", key}, {}},
      {"no pairing", {}, {"L", mac_id, "Studio", key}, std::string(not_paired)},
      {"damaged pairing", "{", {"L", mac_id, "Studio", key}, std::string(invalid_pairing)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(main_file(dir), *c.content);
    auto remembered = remember(dir.path(), c.launcher);
    if (!c.error) {
      ASSERT_TRUE(remembered) << c.what << ": " << remembered.error();
      EXPECT_EQ(read_config(dir.path())->host_id, c.launcher.host_id) << c.what;
      continue;
    }
    ASSERT_FALSE(remembered) << c.what;
    EXPECT_EQ(remembered.error(), *c.error) << c.what;
    if (c.content) {
      // A refusal must not touch the file, not even when it is damaged.
      EXPECT_EQ(read_file(main_file(dir)), *c.content) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir / "reaper-launcher.previous")) << c.what;
  }
}

TEST(LauncherConfig, AutomaticPicksThePairedMacOnlyWhenThereIsNoDoubt) {
  const std::string legacy = pairing("");
  const std::string with_id = R"({"host":"mac.local","key":")" + key + R"(","host_id":")" + mac_id + "\"}";
  const Resolved paired_at_host{"mac.local", mac_id, "Studio", key};
  const Resolved paired_elsewhere{"10.0.0.5", mac_id, "Studio", key};
  const Resolved paired_elsewhere_too{"10.0.0.6", mac_id, "Studio", key};
  const Resolved other_at_host{"mac.local", other_id, "Ander", key};
  const Resolved other_elsewhere{"10.0.0.7", other_id, "Ander", key};
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::vector<Resolved> candidates;
    std::optional<std::string> chosen_host;  // empty for none
  };
  const Case cases[] = {
      {"no pairing", {}, {paired_at_host}, {}},
      {"damaged pairing", "{", {paired_at_host}, {}},
      {"no candidates", with_id, {}, {}},
      {"legacy pairing, candidate at another host", legacy, {other_elsewhere}, {}},
      {"legacy pairing, candidate at its host", legacy, {other_elsewhere, other_at_host}, "mac.local"},
      {"legacy pairing, two Macs at its host", legacy, {paired_at_host, other_at_host}, {}},
      {"identity, only other Macs", with_id, {other_at_host, other_elsewhere}, {}},
      {"identity, found elsewhere", with_id, {other_at_host, paired_elsewhere}, "10.0.0.5"},
      {"identity, first of two elsewhere", with_id, {paired_elsewhere_too, paired_elsewhere}, "10.0.0.6"},
      {"identity, its own host preferred", with_id, {paired_elsewhere, paired_at_host}, "mac.local"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(main_file(dir), *c.content);
    auto chosen = automatic(dir.path(), c.candidates);
    // Stops the test when one has a value and the other does not, so past the next line both can
    // be dereferenced.
    ASSERT_EQ(chosen.has_value(), c.chosen_host.has_value()) << c.what;
    if (!chosen) continue;
    EXPECT_EQ(chosen->host, *c.chosen_host) << c.what;
    EXPECT_EQ(chosen->key, key) << c.what;
  }
}

TEST(LauncherStatus, ADamagedOrMissingPairingShowsOnlyThatItIsNotConfigured) {
  for (const char* content : {"{\"host\":", ""}) {
    TempDir dir;
    // With no text nothing is written, which makes that round the missing pairing. Both rounds
    // must show the same: no host or name, and no error text either.
    if (*content != '\0') write_file(main_file(dir), content);
    EXPECT_EQ(vostel::json::write_compact(launcher::status(dir.path())),
              R"({"candidates":[],"configured":false,"error":"","searching":false,"verified":false})")
        << content;
  }
}

TEST(LauncherStatus, APipeOrAnOversizedSparseFileIsAnInvalidPairingAndNeverWaitedFor) {
  for (const bool as_previous : {false, true}) {
    for (const auto impostor : {Impostor::empty_pipe, Impostor::filled_pipe, Impostor::sparse_file}) {
      SCOPED_TRACE(std::string(as_previous ? "previous: " : "main: ") + name(impostor));
      TempDir dir;
      // The impostor is handed a text that reads well from an ordinary file, so a refusal cannot
      // be blamed on the text.
      InPlace placed(impostor, as_previous ? dir / "reaper-launcher.previous" : main_file(dir), pairing(""));
      // A good previous copy does not stand in for a main file that is there.
      if (!as_previous) write_file(dir / "reaper-launcher.previous", pairing(""));
      // A value to start from, replaced inside the timed call. If that call does not return in
      // time, the ASSERT ends the round before the result is looked at.
      Result<Config> config = vostel::fail("not run");
      Json shown;
      // Both functions run under the time limit, since each has to get at the file and either
      // could hang on a pipe.
      ASSERT_TRUE(placed.returns_in_time([&] {
        config = read_config(dir.path());
        shown = launcher::status(dir.path());
      }));
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), invalid_pairing);
      EXPECT_EQ(shown["configured"], false);
    }
  }
}

TEST(LauncherStatus, AVerifiedPairingShowsItsMacButNeverTheKey) {
  TempDir dir;
  write_file(main_file(dir), R"({"host":"mac.local","key":")" + key + R"(","host_id":")" + mac_id +
                                 R"(","name":"Studio","addresses":["10.0.0.5"]})");
  const std::string shown = vostel::json::write_compact(launcher::status(dir.path()));
  // Compared as a whole text, so an added field such as the key or the address list would fail the
  // test.
  EXPECT_EQ(shown, R"({"candidates":[],"configured":true,"error":"","host":"mac.local","host_id":")" +
                       mac_id + R"(","legacy":false,"name":"Studio","searching":false,"verified":true})");
  // A candidate does carry the key in memory, but its JSON form must leave it out.
  EXPECT_EQ(vostel::json::write_compact(Resolved{"10.0.0.5", mac_id, "Studio", key}.to_json()),
            R"({"host":"10.0.0.5","host_id":")" + mac_id + R"(","name":"Studio"})");
}

}  // namespace
}  // namespace vostel_recorder_core::launcher
