#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/diagnostics/internal.hpp"
#include "vostel/json.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

using Lines = std::vector<std::string>;
const std::string m(marker);

Json parse(std::string_view text) {
  auto value = vostel::json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

TEST(DiagnosticsLog, KeepsRedactedLinesWithoutBackToBackRepeats) {
  Log log;
  log.remember("recorder", "wachtwoord: geheim");
  log.remember("recorder", "A");
  log.remember("recorder", "A");
  log.remember("recorder", "B");
  log.remember("recorder", "A");
  log.remember("recorder", "\n\r\n");
  EXPECT_EQ(log.lines("recorder"), (Lines{m, "A", "B", "A"}));
  EXPECT_EQ(log.lines("korvane"), Lines{});
}

TEST(DiagnosticsLog, KeepsTheNewest30) {
  Log log;
  for (int i = 1; i <= 31; ++i) log.remember("korvane", "fout " + std::to_string(i));
  const auto lines = log.lines("korvane");
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "fout 2");
  EXPECT_EQ(lines.back(), "fout 31");
}

TEST(DiagnosticsLog, IgnoresNamesOutsideTheDiagnosticsApps) {
  Log log;
  log.remember("setlist", "fout");
  log.remember("Recorder", "fout");
  EXPECT_EQ(log.lines("setlist"), Lines{});
  EXPECT_EQ(log.lines("Recorder"), Lines{});
  remember("setlist", "fout");
  EXPECT_EQ(logs("setlist"), Lines{});
}

TEST(DiagnosticsLog, AFailedHolderLosesLaterLinesAndShowsNone) {
  Log log;
  log.remember("dovedovo", "eerder");
  log.mark_failed();
  log.remember("dovedovo", "later");
  EXPECT_EQ(log.lines("dovedovo"), Lines{});
}

TEST(DiagnosticsFields, CopiesOnlyTheNamedMembersOfTheirKind) {
  const std::vector<std::string_view> booleans = {"on", "off"};
  const std::vector<std::string_view> texts = {"name"};
  const std::vector<std::string_view> counts = {"n"};
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"on":true,"off":false,"name":"mixer","n":10,"extra":1})",
       R"({"n":10,"name":"mixer","off":false,"on":true})"},
      {R"({"on":"true","name":5,"n":"10"})", R"({})"},
      {R"({"name":"wachtwoord: x"})", R"({"name":"[weggefilterd]"})"},
      {R"({"name":"\n"})", R"({"name":""})"},
      {R"({"n":-1})", R"({})"},
      {R"({"n":2.5})", R"({})"},
      {R"({"n":2.0})", R"({})"},
      {R"({"n":0})", R"({"n":0})"},
      {R"({"n":1000000000000000000})", R"({"n":9007199254740991})"},
      {R"({"n":18446744073709551615})", R"({"n":9007199254740991})"},
      {R"({"n":9007199254740991})", R"({"n":9007199254740991})"},
      {R"([true])", R"({})"},
      {R"(null)", R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(vostel::json::exact_equal(fields(parse(c.input), booleans, texts, counts), parse(c.expected)))
        << c.input << " gave " << fields(parse(c.input), booleans, texts, counts).dump();
  }
}

TEST(DiagnosticsVersion, AcceptsOnlyThreeUnsigned32BitParts) {
  struct Case {
    const char* input;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"("1.2.3")", true},
      {R"("+1.02.3")", true},
      {R"("0.0.4294967295")", true},
      {R"("00000000004294967295.0.0")", true},
      {R"("4294967296.0.0")", false},
      {R"("1.2")", false},
      {R"("1.2.3.4")", false},
      {R"("v1.2.3")", false},
      {R"("1..3")", false},
      {R"("1.2.3.")", false},
      {R"("1.-2.3")", false},
      {R"("1.++2.3")", false},
      {R"("1.+.3")", false},
      {R"(" 1.2.3")", false},
      {R"("1.2.3a")", false},
      {R"(123)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    const Json value = parse(c.input);
    EXPECT_EQ(version(value), c.kept ? value : Json()) << c.input;
  }
  const Json longest = std::string(26, '0') + "1.2.3";  // 31 bytes
  EXPECT_EQ(version(longest), longest);
  EXPECT_EQ(version(Json(std::string(27, '0') + "1.2.3")), Json());
}

TEST(DiagnosticsApp, BuildsTheWhitelistedRecord) {
  const Json snapshot = parse(R"({
    "app": "recorder", "version": "1.4.0", "latest_version": "v2", "platform": "mac", "available": true,
    "secret": "x",
    "network": {"wifi": true, "bridge_active": false, "requests_today": 3, "bytes_today": -1, "ssid": "thuis"},
    "mixer": {"connected": true, "model": "X32", "firmware": "4.06", "last_error": "Geen mixer op 10.0.0.5",
              "host": "10.0.0.5"},
    "recorder": {"connected": false, "prepared": true, "last_error": "", "host": "mac"},
    "oxli": {"status": "ok", "role": "beheer", "last_error": 5},
    "logs": ["een", 7, "", "\n", "token=x, rest", null]
  })");
  const Json expected = parse(R"({
    "app": "recorder", "version": "1.4.0", "latest_version": null, "platform": "mac", "available": true,
    "network": {"wifi": true, "bridge_active": false, "requests_today": 3},
    "mixer": {"connected": true, "model": "X32", "firmware": "4.06", "last_error": "Geen mixer op [weggefilterd]"},
    "recorder": {"connected": false, "prepared": true, "last_error": ""},
    "oxli": {"status": "ok", "role": "beheer"},
    "logs": ["een", "[weggefilterd], rest"]
  })");
  auto record = app(snapshot);
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(vostel::json::exact_equal(*record, expected)) << record->dump();
}

TEST(DiagnosticsApp, FallsBackForValuesOfTheWrongKind) {
  auto record = app(parse(R"({"app": "korvane", "platform": "macOS", "available": "true", "network": 1,
                              "oxli": {"role": "Beheer"}, "logs": "fout"})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(vostel::json::exact_equal(*record, parse(R"({
    "app": "korvane", "version": null, "latest_version": null, "platform": null, "available": false,
    "network": {}, "mixer": {}, "recorder": {}, "oxli": {}, "logs": []})")))
      << record->dump();
  auto member_role = app(parse(R"({"app": "dovedovo", "oxli": {"role": "member"}})"));
  ASSERT_TRUE(member_role);
  EXPECT_EQ((*member_role)["oxli"], parse(R"({"role": "member"})"));
}

TEST(DiagnosticsApp, KeepsTheLast30Lines) {
  Json lines = Json::array();
  for (int i = 1; i <= 35; ++i) lines.push_back("regel " + std::to_string(i));
  auto record = app(Json{{"app", "dovedovo"}, {"logs", lines}});
  ASSERT_TRUE(record);
  ASSERT_EQ((*record)["logs"].size(), 30u);
  EXPECT_EQ((*record)["logs"].front(), "regel 6");
}

TEST(DiagnosticsApp, RefusesAnUnknownApp) {
  for (const char* input : {R"({"app": "zevu"})", R"({"app": "setlist"})", R"({"app": "Recorder"})", R"({})",
                            R"({"app": 1})", R"("recorder")", R"(null)"}) {
    auto record = app(parse(input));
    ASSERT_FALSE(record) << input;
    EXPECT_EQ(record.error(), "Onbekende diagnose-app");
    auto own = snapshot(parse(input));
    ASSERT_FALSE(own) << input;
    EXPECT_EQ(own.error(), "Onbekende diagnose-app");
  }
}

TEST(DiagnosticsSnapshot, PutsRememberedLinesBeforeTheSnapshotsOwn) {
  remember("recorder", "eerste fout op 10.1.2.3");
  remember("recorder", "tweede fout");
  auto record =
      snapshot(parse(R"({"app": "recorder", "logs": ["eigen", 3, "wachtwoord=x"], "available": true})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["logs"], parse(R"(["eerste fout op [weggefilterd]", "tweede fout", "eigen",
                                        "[weggefilterd]"])"));
  EXPECT_EQ((*record)["available"], true);
}

}  // namespace
}  // namespace vostel_network::diagnostics
