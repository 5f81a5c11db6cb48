/*
 * Checks the update check from the parsing of versions and links up to whole requests. The first
 * tests are pure: they build a feed as JSON, pass it to select and compare the status or message.
 * The tests on the Checking fixture call check, which fetches the feed from a loopback server, and
 * count the requests there to tell a cached answer from a fresh one. The cache is shared by the
 * whole process, so the fixture empties it around each test and ages its entries by hand instead
 * of waiting. HOME points to a temporary folder, where one test places the endpoint file of a
 * gateway.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vostel_network/updates.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/gateway_peer.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/update_server.hpp"

namespace vostel_network::updates {
namespace {

using vostel::testing::Environment;
using vostel::testing::GatewayPeer;
using vostel::testing::TempDir;
using vostel::testing::UpdateServer;
namespace json = vostel::json;

const std::string feed_path = "/downloads/updates.json";
// Makes 64 hexadecimal digits in mixed case. The expected release below holds the same text, so
// the digest has to pass through with its capitals unchanged.
const std::string sha = std::string(32, 'a') + std::string(32, 'B');

// The link is built from the site's host and the version, so an entry suits the site it is later
// checked against. The notes key is there to be dropped: the expected release does not contain it.
Json mac_entry(const Site& site, std::string release_version = "0.1.25") {
  return Json{{"app", "recorder"},
              {"platform", "mac"},
              {"version", release_version},
              {"url", "https://" + site.host + "/downloads/VOSTEL_recorder_" + release_version + ".zip"},
              {"size", 1234},
              {"sha256", sha},
              {"notes", "ignored"}};
}

// Has exactly the ten fields that a selected Android release keeps, which is the size checked
// below.
Json android_entry(const Site& site) {
  return Json{{"app", "dovedovo"},
              {"platform", "android"},
              {"version", "2.0.0"},
              {"url", "https://" + site.host + "/downloads/dovedovo.apk"},
              {"size", 10},
              {"sha256", sha},
              {"packageName", "nl.vostel.setlist_app"},
              {"versionCode", 7},
              {"minSdk", 24},
              {"abis", {"arm64-v8a"}}};
}

Json feed_of(std::vector<Json> entries) {
  return Json{{"schema", 1}, {"releases", std::move(entries)}};
}

// Gives the message of a failure or the status of a success, so one comparison covers both. A
// status that is not text becomes a question mark, which matches no expected value.
std::string outcome(const Result<Json>& result) {
  if (!result) return result.error();
  return json::as_text(result->at("status")) != nullptr ? result->at("status").get<std::string>() : "?";
}

TEST(UpdatesCheckTest, VersionTextsAreThreeNumbers) {
  struct Case {
    const char* text;
    std::optional<Version> expected;
  };
  // Leading zeros are allowed, but signs, spaces, prefixes, suffixes and empty parts are not.
  // 18446744073709551615 is 2^64 - 1 and still fits; one more gives nullopt instead of wrapping
  // round to 0.
  const Case cases[] = {
      {"0.1.24", Version{0, 1, 24}},
      {"01.2.3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version(c.text), c.expected) << c.text;
  // Compares the parts as numbers: 10 is more than 2, whereas as text 0.10.0 would sort before
  // 0.2.0.
  EXPECT_GT(*version("0.10.0"), *version("0.2.0"));
}

TEST(UpdatesCheckTest, OnlyPlainFilesDirectlyInTheDownloadFolderAreSafe) {
  const Site site;
  struct Case {
    const char* url;
    bool safe;
  };
  // The link must match in full, from a lower-case https to the ending. The host is not compared
  // as a mere prefix: vostel.nl.evil begins with the right name and is refused. Queries,
  // fragments, subfolders, spaces, a leading dot and two dots in a row are refused as well.
  const Case cases[] = {
      {"https://vostel.nl/downloads/VOSTEL_recorder_0.2.0.zip", true},
      {"https://vostel.nl/downloads/a-b_c.exe", true},
      {"https://vostel.nl/downloads/x.apk", true},
      {"https://vostel.nl/downloads/x.zip?y=1", false},
      {"https://vostel.nl/downloads/x.zip#y", false},
      {"https://vostel.nl/downloads/sub/x.zip", false},
      {"https://vostel.nl/downloads/a..zip", false},
      {"https://vostel.nl/downloads/.x.zip", false},
      {"https://vostel.nl/downloads/", false},
      {"HTTPS://vostel.nl/downloads/x.zip", false},
      {"http://vostel.nl/downloads/x.zip", false},
      {"https://vostel.nl.evil/downloads/x.zip", false},
      {"https://evil.nl/downloads/x.zip", false},
      {"https://vostel.nl/other/x.zip", false},
      {"https://vostel.nl/downloads/x.tar", false},
      {"https://vostel.nl/downloads/x y.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download(c.url, site), c.safe) << c.url;
}

TEST(UpdatesCheckTest, SelectsTheOneReleaseOfTheAppAndPlatform) {
  const Site site;
  const auto result = select(feed_of({mac_entry(site)}), "recorder", "mac", "0.1.24");
  ASSERT_TRUE(result) << result.error();
  // The whole object is compared, so a key added to the answer or copied along from the entry
  // makes this fail.
  const Json expected = {{"status", "available"},
                         {"current", "0.1.24"},
                         {"fallback", "https://vostel.nl/apps/downloads/"},
                         {"release",
                          {{"app", "recorder"},
                           {"platform", "mac"},
                           {"version", "0.1.25"},
                           {"url", "https://vostel.nl/downloads/VOSTEL_recorder_0.1.25.zip"},
                           {"size", 1234},
                           {"sha256", sha}}}};
  EXPECT_EQ(*result, expected);

  struct Case {
    const char* running;
    const char* offered;
    const char* status;
  };
  // Only a higher version is available; an equal or lower one is current. 0.1.9 is lower than
  // 0.1.24 because 9 is less than 24, and 01.1.25 is higher because its first part reads as 1.
  for (const Case c : {Case{"0.1.24", "0.1.24", "current"}, Case{"0.1.24", "0.1.9", "current"},
                       Case{"0.10.0", "0.2.0", "current"}, Case{"0.1.24", "01.1.25", "available"}}) {
    EXPECT_EQ(outcome(select(feed_of({mac_entry(site, c.offered)}), "recorder", "mac", c.running)), c.status)
        << c.running << " " << c.offered;
  }
  // A feed without an entry for the platform is a successful answer with its own status, not an
  // error. It still carries the fallback page.
  EXPECT_EQ(*select(feed_of({mac_entry(site)}), "recorder", "windows", "0.1.24"),
            (Json{{"status", "unsupported"},
                  {"current", "0.1.24"},
                  {"message", "Download voor dit apparaat bekijken"},
                  {"fallback", "https://vostel.nl/apps/downloads/"}}));
}

TEST(UpdatesCheckTest, AndroidReleasesCarryTheirPackageFields) {
  const Site site;
  const auto result = select(feed_of({android_entry(site)}), "dovedovo", "android", "1.0.0");
  ASSERT_TRUE(result) << result.error();
  const Json& release = result->at("release");
  EXPECT_EQ(release.at("packageName"), "nl.vostel.setlist_app");
  EXPECT_EQ(release.at("versionCode"), 7);
  EXPECT_EQ(release.at("minSdk"), 24);
  EXPECT_EQ(release.at("abis"), Json::array({"arm64-v8a"}));
  EXPECT_EQ(release.size(), 10u);

  struct Case {
    const char* key;
    Json value;
    const char* message;  // nullptr: accepted
  };
  // The edges are tested from both sides: minSdk runs from 24, used in android_entry, to 100, and
  // abis holds 1 to 16 names, none of them empty. Repeated architecture names are accepted. A
  // package name needs at least two parts joined by dots, with no empty part and no hyphen.
  const Case cases[] = {
      {"minSdk", 23, "Android-minimumversie ontbreekt"},
      {"minSdk", 101, "Android-minimumversie ontbreekt"},
      {"minSdk", 100, nullptr},
      {"abis", Json::array(), "Android-architectuur ontbreekt"},
      {"abis", Json(std::vector<std::string>(17, "x86")), "Android-architectuur ontbreekt"},
      {"abis", Json(std::vector<std::string>(16, "x86")), nullptr},
      {"abis", Json::array({""}), "Android-architectuur ontbreekt"},
      {"packageName", "nolabel", "Android-pakketnaam ontbreekt"},
      {"packageName", "nl..vostel", "Android-pakketnaam ontbreekt"},
      {"packageName", ".nl.vostel", "Android-pakketnaam ontbreekt"},
      {"packageName", "nl.vostel.", "Android-pakketnaam ontbreekt"},
      {"packageName", "nl.vos-tel", "Android-pakketnaam ontbreekt"},
      {"packageName", "nl.vostel_2.app9", nullptr},
      {"versionCode", 0, "Android-versiecode ontbreekt"},
      {"versionCode", 1.5, "Android-versiecode ontbreekt"},
  };
  for (const auto& c : cases) {
    Json entry = android_entry(site);
    // Overwrites one field of an otherwise valid entry, so the message can only come from that
    // field.
    entry[c.key] = c.value;
    const auto got = select(feed_of({entry}), "dovedovo", "android", "1.0.0");
    EXPECT_EQ(outcome(got), c.message != nullptr ? c.message : "available") << c.key << " " << c.value;
  }
}

TEST(UpdatesCheckTest, RefusesFeedsAndReleasesThatBreakARule) {
  const Site site;
  const Json good = mac_entry(site);
  // Copies the valid entry before changing it, so good stays intact for the cases that follow.
  auto with = [&](const char* key, Json value) {
    Json entry = good;
    entry[key] = std::move(value);
    return feed_of({entry});
  };
  const std::string windows_url = "https://vostel.nl/downloads/VOSTEL_recorder_0.2.0.zip";
  struct Case {
    const char* name;
    Json feed;
    const char* app;
    const char* running;
    const char* expected;
  };
  // Apart from the last, each case expects the message of one rule. Schema 1.0 is refused although
  // it equals 1, since it is not written as an integer. Two identical entries for the same app and
  // platform count as a duplicate. The size limit is 200 * 1024 * 1024 = 209715200 bytes: that
  // size passes in the last case and one byte more fails.
  const Case cases[] = {
      {"unknown app", feed_of({good}), "other", "0.1.24", "De appversie kan niet worden bepaald"},
      {"bad running version", feed_of({good}), "recorder", "0.1", "De appversie kan niet worden bepaald"},
      {"schema 2", Json{{"schema", 2}, {"releases", Json::array()}}, "recorder", "0.1.24",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"schema 1.0", Json{{"schema", 1.0}, {"releases", Json::array()}}, "recorder", "0.1.24",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"not an object", Json::array({1}), "recorder", "0.1.24",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"no releases", Json{{"schema", 1}}, "recorder", "0.1.24", "Het updateoverzicht is ongeldig"},
      {"21 releases", feed_of(std::vector<Json>(21, Json(1))), "recorder", "0.1.24",
       "Het updateoverzicht is ongeldig"},
      {"twice", feed_of({good, good}), "recorder", "0.1.24", "Het updateoverzicht bevat dubbele versies"},
      {"bad version", with("version", "0.2"), "recorder", "0.1.24", "De updateversie is ongeldig"},
      {"version number", with("version", 2), "recorder", "0.1.24", "De updateversie is ongeldig"},
      {"other host", with("url", "https://evil.nl/downloads/x.zip"), "recorder", "0.1.24",
       "De downloadlink is ongeldig"},
      {"size 0", with("size", 0), "recorder", "0.1.24", "De downloadgrootte is ongeldig"},
      {"size over 200 MiB", with("size", 209715201), "recorder", "0.1.24", "De downloadgrootte is ongeldig"},
      {"negative size", with("size", -5), "recorder", "0.1.24", "De downloadgrootte is ongeldig"},
      {"fractional size", with("size", 12.5), "recorder", "0.1.24", "De downloadgrootte is ongeldig"},
      {"short digest", with("sha256", sha.substr(1)), "recorder", "0.1.24", "De bestandscontrole ontbreekt"},
      {"non-hex digest", with("sha256", sha.substr(1) + "g"), "recorder", "0.1.24",
       "De bestandscontrole ontbreekt"},
      {"largest size", with("size", 209715200), "recorder", "0.1.24", "available"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(select(c.feed, c.app, "mac", c.running)), c.expected) << c.name;

  // Twenty entries with one match pass; a malformed entry of another platform is ignored.
  std::vector<Json> twenty(19, Json{{"app", "recorder"}, {"platform", "windows"}, {"size", "x"}});
  // Makes twenty, the largest number accepted; the case with 21 above fails. The match comes last,
  // so the entries before it have to be passed over without an error.
  twenty.push_back(good);
  EXPECT_EQ(outcome(select(feed_of(twenty), "recorder", "mac", "0.1.24")), "available");

  // The same zip link that suits a mac is refused for windows, so the file's ending has to fit the
  // platform.
  Json windows = good;
  windows["platform"] = "windows";
  windows["url"] = windows_url;
  EXPECT_EQ(outcome(select(feed_of({windows}), "recorder", "windows", "0.1.24")),
            "De download past niet bij dit apparaat");
  // An entry that does exist for linux gives an error, unlike the unsupported status for a
  // platform without an entry.
  Json linux = good;
  linux["platform"] = "linux";
  EXPECT_EQ(outcome(select(feed_of({linux}), "recorder", "linux", "0.1.24")),
            "Geen download voor dit apparaat");
}

// A check against the loopback update server, with a home of its own.
struct Checking : ::testing::Test {
  // Members are built in the order they are declared, and two of them depend on it: environment
  // reads the path of home, and site reads the host and certificate file of server. Keep each pair
  // in this order.
  TempDir home;
  Environment environment{{"HOME", home.path().string()}};
  UpdateServer server;
  Site site{server.host(), server.ca_file()};

  // The cache lives as long as the process: each test starts with an empty one, whatever ran before.
  void SetUp() override { detail::cache().reset_for_tests(); }
  void TearDown() override { detail::cache().reset_for_tests(); }

  // Setting the same path again replaces the earlier answer, which lets a test change the feed
  // between two checks.
  void serve_feed(const Json& feed) { server.set(feed_path, {.body = json::write_compact(feed)}); }
  void serve(UpdateServer::Answer answer) { server.set(feed_path, std::move(answer)); }
  // With force false the answer may come from the cache; with force true the server is asked.
  Result<Json> run(bool force, std::string_view running = "0.1.24") {
    return check("recorder", "mac", running, force, site);
  }
};

TEST_F(Checking, ReportsAnAvailableReleaseFromTheFeed) {
  serve_feed(feed_of({mac_entry(site)}));
  const auto result = run(false);
  ASSERT_TRUE(result) << result.error();
  // The answer must equal what select makes of the same feed and site, so check adds nothing of
  // its own.
  EXPECT_EQ(*result, *select(feed_of({mac_entry(site)}), "recorder", "mac", "0.1.24", site));
  EXPECT_EQ(result->at("status"), "available");
  EXPECT_EQ(result->at("fallback"), "https://" + server.host() + "/apps/downloads/");
  const auto requests = server.requests();
  // Asserted rather than expected, because the next lines read requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].field("Accept"), "application/json");
}

TEST_F(Checking, AnswersFromTheCacheUntilForcedOrStale) {
  serve_feed(feed_of({mac_entry(site)}));
  ASSERT_TRUE(run(false));
  ASSERT_TRUE(run(false));
  EXPECT_EQ(server.count(feed_path), 1u);
  ASSERT_TRUE(run(true));
  EXPECT_EQ(server.count(feed_path), 2u);

  // Moves the stored time back instead of waiting. The lock lasts until the lambda returns, so it
  // is free again before the next check runs.
  auto age_by = [](std::chrono::seconds age) {
    auto held = detail::cache().acquire();
    for (auto& [key, entry] : **held) entry.stored -= age;
  };
  // The forced check has just stored a new entry. At 21599 seconds, one short of six hours, it
  // still answers.
  age_by(std::chrono::seconds(21599));
  ASSERT_TRUE(run(false));
  EXPECT_EQ(server.count(feed_path), 2u);
  // Adds up to 21600 seconds: an entry of exactly six hours is already stale, so the server gets a
  // third request.
  age_by(std::chrono::seconds(1));
  ASSERT_TRUE(run(false));
  EXPECT_EQ(server.count(feed_path), 3u);

  // A failure is kept for ten minutes; a forced check asks at once.
  serve({.status = 500, .body = "{}"});
  const std::string down = "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.";
  EXPECT_EQ(outcome(run(true)), down);
  serve_feed(feed_of({mac_entry(site)}));
  // The server has recovered, but a failure of 599 seconds still answers and the count stays at 4.
  // That failure has also replaced the earlier success, which is not brought back.
  age_by(std::chrono::seconds(599));
  EXPECT_EQ(outcome(run(false)), down);
  EXPECT_EQ(server.count(feed_path), 4u);
  EXPECT_EQ(outcome(run(true)), "available");
  EXPECT_EQ(server.count(feed_path), 5u);

  serve({.status = 500, .body = "{}"});
  EXPECT_EQ(outcome(run(true)), down);
  // At exactly 600 seconds the failure is stale. Requests six and seven are the forced check that
  // failed and the unforced one that follows.
  age_by(std::chrono::seconds(600));
  serve_feed(feed_of({mac_entry(site)}));
  EXPECT_EQ(outcome(run(false)), "available");
  EXPECT_EQ(server.count(feed_path), 7u);
}

TEST_F(Checking, EveryFailureOfTheFeedHasItsMessage) {
  using Body = UpdateServer::Body;
  const std::string feed = json::write_compact(feed_of({mac_entry(site)}));
  struct Case {
    const char* name;
    UpdateServer::Answer answer;
    const char* expected;
  };
  // The 500 answer carries a valid feed, so the status alone decides. The size limit is 65536
  // bytes, and padding with spaces keeps the JSON valid, so only length separates 65536 from
  // 65537. A chunked body announces no total length, so there the limit has to be kept while
  // receiving. A body that simply ends with the connection is accepted, but one cut off after 10
  // bytes is not.
  const Case cases[] = {
      {"500",
       {.status = 500, .body = feed},
       "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw."},
      {"redirect",
       {.status = 302, .body = "", .fields = {{"Location", "https://" + site.host + "/other.json"}}},
       "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw."},
      {"65,537 bytes", {.body = feed + std::string(65537 - feed.size(), ' ')}, "Updateoverzicht te groot"},
      {"65,537 bytes in chunks",
       {.body = feed + std::string(65537 - feed.size(), ' '), .form = Body::chunked},
       "Updateoverzicht te groot"},
      {"65,536 bytes", {.body = feed + std::string(65536 - feed.size(), ' ')}, "available"},
      {"dropped body",
       {.body = feed, .form = Body::dropped, .cut_after = 10},
       "Updateoverzicht niet volledig ontvangen"},
      {"not JSON", {.body = feed.substr(0, feed.size() - 1)}, "Updateoverzicht niet herkend"},
      {"repeated key", {.body = R"({"schema":1,"schema":1,"releases":[]})"}, "Updateoverzicht niet herkend"},
      {"without length", {.body = feed, .form = Body::without_length}, "available"},
  };
  for (const auto& c : cases) {
    serve(c.answer);
    // Forced, because otherwise the cached answer of the case before would be returned.
    EXPECT_EQ(outcome(run(true)), c.expected) << c.name;
  }
  // The redirect is reported as a failure and its target is never requested.
  EXPECT_EQ(server.count("/other.json"), 0u);
}

TEST_F(Checking, AServerThatCannotBeReachedOrTrustedIsNoConnection) {
  const std::string none = "Geen verbinding met de updateserver. Probeer het later opnieuw.";
  serve_feed(feed_of({mac_entry(site)}));
  // Without the certificate file the server is not trusted. The count of 0 below shows that the
  // connection fails before a request for the feed arrives.
  EXPECT_EQ(outcome(check("recorder", "mac", "0.1.24", true, Site{server.host(), {}})), none);
  EXPECT_EQ(server.count(feed_path), 0u);
  std::string gone;
  {
    // Lives only inside this block, so the host it leaves behind belongs to a server that has
    // stopped. The check below still gets a valid certificate file, which leaves the missing
    // server as the cause.
    UpdateServer stopped;
    gone = stopped.host();
  }
  EXPECT_EQ(outcome(check("recorder", "mac", "0.1.24", true, Site{gone, server.ca_file()})), none);
}

TEST_F(Checking, AStalledFeedEndsAfterFiveSeconds) {
  const std::string feed = json::write_compact(feed_of({mac_entry(site)}));
  // Sends five bytes of the feed and then nothing more, so only a time limit can end the check.
  serve({.body = feed, .form = UpdateServer::Body::stalled, .cut_after = 5});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(true)), "Updateoverzicht niet volledig ontvangen");
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the check really waited, with 100 milliseconds to spare below five
  // seconds. The upper bound leaves two seconds for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST_F(Checking, AnAutomaticCheckAsksTheGatewayForADirectConnection) {
  const std::string password(64, 'a');
  GatewayPeer gateway;
  // Has to be written before the first check, since the gateway is found through this file in the
  // folder that HOME names.
  gateway.write_endpoint_file(home.path(), password);
  serve_feed(feed_of({mac_entry(site)}));
  // The unforced check counts as automatic and sends the direct-only field; the forced one after
  // it does not. Both pass through the gateway and reach the server, hence two connects and two
  // requests.
  EXPECT_EQ(outcome(run(false)), "available");
  EXPECT_EQ(outcome(run(true)), "available");
  const auto connects = gateway.connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].line, "CONNECT " + server.host() + " HTTP/1.1");
  EXPECT_EQ(connects[0].field("x-vostel-direct-only"), "1");
  EXPECT_FALSE(connects[1].has("x-vostel-direct-only"));
  EXPECT_FALSE(connects[0].has("x-vostel-oxli"));
  EXPECT_EQ(server.count(feed_path), 2u);

  // A gateway that answers the probe in HTTP/1.0 is passed by.
  gateway.set_probe_reply("HTTP/1.0 200 OK\r\n\r\n{}");
  // Forced, so the cached answer cannot hide which route was taken. The connects stay at two while
  // the server's count rises to three: the check went to the server without the gateway.
  EXPECT_EQ(outcome(run(true)), "available");
  EXPECT_EQ(gateway.connects().size(), 2u);
  EXPECT_EQ(server.count(feed_path), 3u);
  // So is one that never answers.
  gateway.set_probe_silent();
  EXPECT_EQ(outcome(run(true)), "available");
  EXPECT_EQ(gateway.connects().size(), 2u);
  EXPECT_EQ(server.count(feed_path), 4u);
}

TEST_F(Checking, TheLatestKnownVersionComesFromTheCacheWithoutWaiting) {
  EXPECT_EQ(cached_latest("recorder", "mac", "0.1.24"), std::nullopt);
  serve_feed(feed_of({mac_entry(site, "0.1.20")}));
  EXPECT_EQ(outcome(run(false)), "current");
  // Gives the version that the feed offered, even though 0.1.20 is older than the running one and
  // the status was current.
  EXPECT_EQ(cached_latest("recorder", "mac", "0.1.24"), "0.1.20");
  // The cached answer belongs to the running version it was asked for, so 0.1.23 finds nothing.
  EXPECT_EQ(cached_latest("recorder", "mac", "0.1.23"), std::nullopt);
  {
    // Starts with a value so that the nullopt expected below can only have been written by the
    // thread.
    std::optional<std::string> seen = "unset";
    auto held = detail::cache().acquire();
    // This thread holds the cache lock, so the question comes from a second one. If cached_latest
    // waited for the lock, join would never return, because the lock is released only after it.
    std::thread([&] { seen = cached_latest("recorder", "mac", "0.1.24"); }).join();
    EXPECT_EQ(seen, std::nullopt);
  }
  serve({.status = 503});
  EXPECT_FALSE(run(true));
  // The failed check has taken the place of the cached release, so 0.1.20 is no longer reported.
  EXPECT_EQ(cached_latest("recorder", "mac", "0.1.24"), std::nullopt);
}

// In a child process: a broken lock stays broken, and the tests after this one need the cache.
TEST_F(Checking, ABrokenCacheLockMeansNoCache) {
  // In this style the child process starts the test program again and runs this test from the
  // beginning, instead of going on from a fork of the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The feed is served and counted inside the child, as the cache and server used there are its
  // own. Two unforced checks must both succeed and make two requests, where a working cache would
  // make one, and cached_latest must find nothing. The child reports through its exit code, 0 when
  // all of this holds, and _Exit ends it without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        serve_feed(feed_of({mac_entry(site)}));
        detail::cache().mark_failed();
        const bool uncached = outcome(run(false)) == "available" && outcome(run(false)) == "available" &&
                              server.count(feed_path) == 2u &&
                              cached_latest("recorder", "mac", "0.1.24") == std::nullopt;
        std::_Exit(uncached ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vostel_network::updates
