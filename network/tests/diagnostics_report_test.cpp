/*
 * Checks how `report` combines app snapshots, a member name and an optional band into one
 * size-limited JSON report, and how `validate` rebuilds an uploaded report or refuses it with a
 * fixed message. Several expected values come from calling `app` or `report` on the same input, so
 * those tests pin how the pieces fit together, while literal JSON pins which fields survive. Log
 * lines are the only part that shrinks to meet the size limit, and helpers build logs and texts of
 * known length for that. The last tests cover the network block, which merges a `NetworkState`
 * with the gateway's status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../src/diagnostics/internal.hpp"
#include "vostel/json.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::diagnostics {
namespace {

using vostel::json::exact_equal;
using vostel::json::write_compact;

// A literal that does not parse marks the test as failed and yields a null value, so the test runs
// on instead of dereferencing an empty result.
Json parse(std::string_view text) {
  auto value = vostel::json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Whole seconds since the epoch, the unit of `generated_at`. Truncating both readings the same way
// lets a test bracket the report's time between two calls.
std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(DiagnosticsReport, BuildsTheReportInOrder) {
  const std::vector<Json> snapshots = {parse(R"({"app": "korvane", "version": "2.0.1"})"),
                                       parse(R"({"app": "recorder", "secret": 1})")};
  // Must be read before `report` runs: the stamp may equal this value when both fall in the same
  // second, hence the inclusive comparisons below.
  const auto before = now();
  auto built = report("Femke", snapshots, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["protocol"], "vostel-diagnose-1");
  EXPECT_EQ((*built)["member"], "Femke");
  EXPECT_GE((*built)["generated_at"].get<std::uint64_t>(), before);
  EXPECT_LE((*built)["generated_at"].get<std::uint64_t>(), now());
  ASSERT_EQ((*built)["apps"].size(), 2u);
  // Comparing with `app` on the same snapshot checks order and composition only; what `app`
  // filters out is not spelled out here.
  EXPECT_EQ((*built)["apps"][0], *app(snapshots[0]));
  EXPECT_EQ((*built)["apps"][1], *app(snapshots[1]));
  EXPECT_FALSE(built->contains("band"));
  // Four keys are protocol, member, generated_at and apps. A missing band leaves no key at all,
  // not a null one.
  EXPECT_EQ(built->size(), 4u);
}

TEST(DiagnosticsReport, TakesTheFirstThreeSnapshots) {
  // The fourth snapshot names an app that `report` rejects elsewhere in these tests. Success here
  // therefore shows that the list is cut to three before the fourth entry can cause an error.
  const std::vector<Json> snapshots = {parse(R"({"app": "dovedovo"})"), parse(R"({"app": "korvane"})"),
                                       parse(R"({"app": "recorder"})"), parse(R"({"app": "zevu"})")};
  auto built = report("Bas", snapshots, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)["apps"].size(), 3u);
}

TEST(DiagnosticsReport, WritesAnUnknownMemberAsEmpty) {
  const std::vector<Json> snapshots = {parse(R"({"app": "recorder"})")};
  // Names match exactly: a different case or a trailing space already makes a known member
  // unknown. That is no error; the report is still built, with an empty member.
  for (const char* name : {"femke", "Femke ", "Piet", ""}) {
    auto built = report(name, snapshots, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)["member"], "") << name;
  }
}

TEST(DiagnosticsReport, FailsOnAnUnknownApp) {
  // One bad snapshot among the first three fails the whole report, even though the one before it
  // is valid; it is not skipped.
  const std::vector<Json> snapshots = {parse(R"({"app": "recorder"})"), parse(R"({"app": "zevu"})")};
  auto built = report("Anne", snapshots, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Onbekende diagnose-app");
}

TEST(DiagnosticsReport, BuildsTheBandFromWhatItMayCarry) {
  // Of these five entries two survive. The first loses its phone field. The second fails on the
  // member's case, the third on its app and the fifth because it is text and no object. The fourth
  // stays, but its two-part version becomes null.
  Json outdated = Json::array();
  outdated.push_back(parse(R"({"member": "Joris", "app": "korvane", "version": "1.0.0", "phone": "x"})"));
  outdated.push_back(parse(R"({"member": "joris", "app": "korvane", "version": "1.0.0"})"));
  outdated.push_back(parse(R"({"member": "Daan", "app": "setlist", "version": "1.0.0"})"));
  outdated.push_back(parse(R"({"member": "Daan", "app": "recorder", "version": "1.0"})"));
  outdated.push_back(parse(R"("Anne")"));
  // A negative count is left out altogether, as is the unlisted key, while the valid count and
  // role pass through.
  const Json band = {{"online_count", 3},
                     {"unknown_count", -1},
                     {"role", "leader"},
                     {"outdated", outdated},
                     {"extra", true}};
  const std::vector<Json> snapshots = {parse(R"({"app": "recorder"})")};
  auto built = report("Anne", snapshots, band);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(exact_equal((*built)["band"], parse(R"({"online_count": 3, "role": "leader", "outdated": [
      {"app": "korvane", "member": "Joris", "version": "1.0.0"},
      {"app": "recorder", "member": "Daan", "version": null}]})")))
      << (*built)["band"].dump();

  // Wrong values in these two fields are replaced, not dropped: an unknown role becomes null and
  // an `outdated` that is no array becomes an empty one.
  auto lead = report("Anne", snapshots, Json{{"role", "lead"}, {"outdated", "x"}});
  ASSERT_TRUE(lead);
  EXPECT_TRUE(exact_equal((*lead)["band"], parse(R"({"role": null, "outdated": []})")))
      << (*lead)["band"].dump();

  // Twenty valid entries, so only the cap of 15 can shorten the list.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i)
    twenty.push_back(Json{{"member", "Bas"}, {"app", "recorder"}, {"version", "1.0.0"}});
  auto many = report("Anne", snapshots, Json{{"outdated", twenty}});
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)["band"]["outdated"].size(), 15u);
}

// Each line starts with its own index, so a test can tell which lines were dropped. The filler
// overshoots and is then cut: for length 300, "0 " plus 60 times five characters gives 302, and
// `substr` brings it back to 300.
Json lines_of(int count, std::size_t length) {
  Json lines = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + " ";
    while (line.size() < length) line += "fout ";
    lines.push_back(line.substr(0, length));
  }
  return lines;
}

TEST(DiagnosticsReport, DropsTheOldestLinesOfEveryAppUntilItFits) {
  // Three apps with 30 lines of 300 characters: about 27,000 bytes.
  const std::vector<Json> snapshots = {Json{{"app", "dovedovo"}, {"logs", lines_of(30, 300)}},
                                       Json{{"app", "korvane"}, {"logs", lines_of(30, 300)}},
                                       Json{{"app", "recorder"}, {"logs", lines_of(1, 300)}}};
  auto built = report("Anne", snapshots, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const auto size = write_compact(*built).size();
  EXPECT_LE(size, max_report_bytes);
  const auto& apps = (*built)["apps"];
  // Passes remove one line of every app that has one: the two long logs lost the same number of lines, the
  // short one is empty, and one pass fewer would not have fitted.
  const auto kept = apps[0]["logs"].size();
  EXPECT_EQ(apps[1]["logs"].size(), kept);
  EXPECT_TRUE(apps[2]["logs"].empty());
  EXPECT_LT(kept, 30u);
  // Lines go from the front, so the newest line is still last. `app` on the untouched snapshot
  // supplies the full log to compare with.
  EXPECT_EQ(apps[0]["logs"].back(), *app(snapshots[0])->at("logs").rbegin());
  // If 20 of the 30 lines were kept, the first one left would be the original index 10.
  EXPECT_EQ(apps[0]["logs"].front(), app(snapshots[0])->at("logs")[30 - kept]);
  // In compact JSON a line costs its 300 characters, two quotes and a comma: 303 bytes. Putting
  // one line back in both long logs would add 606 bytes and pass the limit, which shows that
  // trimming stopped as early as it could.
  EXPECT_GT(size + 2 * 303, max_report_bytes);  // the last pass took one line of 300 characters from each
}

// Six whitelisted texts of 300 four-byte characters: about 7,200 bytes that no trimming can remove.
Json heavy(std::string_view name, int lines) {
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\U0001F3B8";
  return Json{{"app", name},
              {"mixer", {{"model", wide}, {"firmware", wide}, {"last_error", wide}}},
              {"recorder", {{"last_error", wide}}},
              {"oxli", {{"status", wide}, {"last_error", wide}}},
              {"logs", lines_of(lines, 300)}};
}

TEST(DiagnosticsReport, FailsWhenNoLinesAreLeftToDrop) {
  // Three of these hold about 21,600 bytes of fixed text, so the report stays too large after
  // every log has been emptied, and building it fails instead of returning an oversized result.
  const std::vector<Json> too_big = {heavy("dovedovo", 4), heavy("korvane", 0), heavy("recorder", 2)};
  auto built = report("Anne", too_big, std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Diagnose te groot");

  // Two hold about 14,400 bytes of fixed text, which fits once enough lines are gone. The log of
  // two lines runs out first, and later passes keep taking from the longer one.
  const std::vector<Json> two = {heavy("dovedovo", 30), heavy("recorder", 2)};
  auto fits = report("Anne", two, std::nullopt);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_LE(write_compact(*fits).size(), max_report_bytes);
  EXPECT_TRUE((*fits)["apps"][1]["logs"].empty());
  EXPECT_FALSE((*fits)["apps"][0]["logs"].empty());
}

Json upload(std::string_view text) {
  return parse(text);
}

TEST(DiagnosticsValidate, RefusesWhatIsNoReport) {
  // Each case is meant to break one rule while the rest of the upload stays valid, so the message
  // shows which check refused it.
  struct Case {
    const char* name;
    Json upload;
    const char* message;
  };
  const char* bad = "Diagnose ongeldig of te groot";
  const char* apps = "Diagnose-apps ontbreken";
  const char* time = "Diagnosetijd ontbreekt";
  Json oversized =
      upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1, "apps": [{"app": "recorder"}]})");
  // The padding alone is as long as the limit, so the whole upload exceeds it. The key is not one
  // a report carries, which shows that size is measured on what was sent, not on what would be
  // kept.
  oversized["padding"] = std::string(max_report_bytes, 'x');
  // Unlike `report`, which takes the first three snapshots, `validate` refuses four apps. An
  // unknown app gives the same message as in `report`. The time must be a non-negative integer:
  // 1.5 and digits in quotes are both refused.
  const std::vector<Case> cases = {
      {"other protocol",
       upload(R"({"protocol": "vostel-diagnose-2", "generated_at": 1, "apps": [{"app": "korvane"}]})"), bad},
      {"no protocol", upload(R"({"generated_at": 1, "apps": [{"app": "korvane"}]})"), bad},
      {"not an object", upload(R"(["vostel-diagnose-1"])"), bad},
      {"too big", oversized, bad},
      {"no apps", upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1, "apps": []})"), apps},
      {"apps not an array",
       upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1, "apps": {"app": "korvane"}})"), apps},
      {"four apps",
       upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1, "apps": [{"app": "korvane"},
          {"app": "korvane"}, {"app": "korvane"}, {"app": "korvane"}]})"),
       apps},
      {"unknown app",
       upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1, "apps": [{"app": "zevu"}]})"),
       "Onbekende diagnose-app"},
      {"negative time",
       upload(R"({"protocol": "vostel-diagnose-1", "generated_at": -5, "apps": [{"app": "korvane"}]})"),
       time},
      {"time as text",
       upload(
           R"({"protocol": "vostel-diagnose-1", "generated_at": "1700000000", "apps": [{"app": "korvane"}]})"),
       time},
      {"time with fraction",
       upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1.5, "apps": [{"app": "korvane"}]})"),
       time},
      {"no time", upload(R"({"protocol": "vostel-diagnose-1", "apps": [{"app": "korvane"}]})"), time},
  };
  for (const auto& c : cases) {
    auto rebuilt = validate(c.upload);
    ASSERT_FALSE(rebuilt) << c.name;
    EXPECT_EQ(rebuilt.error(), c.message) << c.name;
  }
}

TEST(DiagnosticsValidate, KeepsTheTimeAndRebuildsTheRest) {
  const Json sent = upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 1700000000, "member": "Daan",
    "extra": "weg", "apps": [{"app": "korvane", "available": true, "token": "abc", "logs": ["sk-abcdef fout"]}],
    "band": {"role": "self", "secret": 1}})");
  auto rebuilt = validate(sent);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  const std::vector<Json> apps = {sent["apps"][0]};
  // `report` stamps the current time, so the sent time has to be put back before comparing.
  // Everything else must equal a report built afresh from the same parts.
  Json expected = *report("Daan", apps, sent["band"]);
  expected["generated_at"] = 1700000000;
  EXPECT_TRUE(exact_equal(*rebuilt, expected)) << rebuilt->dump();
  EXPECT_FALSE(rebuilt->contains("extra"));
  EXPECT_FALSE((*rebuilt)["apps"][0].contains("token"));
  // Only the matching word in the log line is replaced; the text after it stays.
  EXPECT_EQ((*rebuilt)["apps"][0]["logs"][0], "[weggefilterd] fout");
  EXPECT_TRUE(exact_equal((*rebuilt)["band"], upload(R"({"role": "self", "outdated": []})")));
}

TEST(DiagnosticsValidate, TakesBandAndMemberAsGiven) {
  // A null band counts as given and is rebuilt with its default fields, whereas the upload further
  // down without the key gets no band. Time 0 is accepted, and a member that is no text becomes
  // empty.
  auto with_null_band = validate(upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 0, "member": 5,
    "apps": [{"app": "recorder"}], "band": null})"));
  ASSERT_TRUE(with_null_band) << with_null_band.error();
  EXPECT_EQ((*with_null_band)["member"], "");
  EXPECT_EQ((*with_null_band)["generated_at"], 0);
  EXPECT_TRUE(exact_equal((*with_null_band)["band"], upload(R"({"role": null, "outdated": []})")));

  auto without_band = validate(upload(R"({"protocol": "vostel-diagnose-1", "generated_at": 3,
    "apps": [{"app": "recorder"}]})"));
  ASSERT_TRUE(without_band) << without_band.error();
  EXPECT_FALSE(without_band->contains("band"));
}

TEST(DiagnosticsNetwork, ShowsNoReadingsWithoutAGateway) {
  vostel::testing::TempDir home;  // no gateway file of this machine's own setlist app
  // Needs the path of `home`, so the directory is declared first; it is also destroyed last, after
  // this object.
  vostel::testing::Environment environment{{"HOME", home.path().string()}};
  EXPECT_EQ(current(), NetworkState{});
  // `bridge_available` is false here because the gateway reports itself unavailable, while
  // readings that nobody supplied are null.
  EXPECT_TRUE(
      exact_equal(network(), upload(R"({"wifi": null, "direct_internet": null, "bridge_available": false,
    "bridge_active": null, "requests_today": null, "bytes_today": null})")))
      << network().dump();
}

TEST(DiagnosticsNetwork, TakesTheGatewayStatusUnchanged) {
  // The gateway's values are copied without a type check, so text and a fraction come through as
  // they are. `mobile_tunnel_active` appears as `bridge_active`, and the unlisted key is dropped.
  const Json status = upload(R"({"available": true, "mobile_tunnel_active": "ja", "requests_today": 12,
    "bytes_today": 2.5, "other": 1})");
  EXPECT_TRUE(exact_equal(network_object(NetworkState{true, false}, status),
                          upload(R"({"wifi": true, "direct_internet": false, "bridge_available": true,
    "bridge_active": "ja", "requests_today": 12, "bytes_today": 2.5})")));
  // A status that is no object makes every gateway field null, `bridge_available` included:
  // unknown is kept apart from the false seen above.
  EXPECT_TRUE(exact_equal(network_object(NetworkState{}, upload(R"([1])")),
                          upload(R"({"wifi": null, "direct_internet": null, "bridge_available": null,
    "bridge_active": null, "requests_today": null, "bytes_today": null})")));
}

}  // namespace
}  // namespace vostel_network::diagnostics
