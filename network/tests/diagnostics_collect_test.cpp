#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vostel/json.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_network::diagnostics {
namespace {

using vostel::json::exact_equal;

Json parse(std::string_view text) {
  auto value = vostel::json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// Siblings that answer from a script; one that is not in it does not answer. Every question is noted.
struct Siblings {
  std::map<std::string, Result<Json>, std::less<>> answers;
  std::vector<std::string> asked;

  Ask ask() {
    return [this](std::string_view id) -> Result<Json> {
      asked.emplace_back(id);
      const auto found = answers.find(id);
      if (found == answers.end()) return vostel::fail("Korvane is nog niet actief");
      return found->second;
    };
  }
};

const Json own =
    parse(R"({"app": "recorder", "version": "1.2.3", "available": true, "logs": ["eigen fout"]})");

Json unreachable(std::string_view name) {
  return *app(Json{{"app", name}, {"available", false}, {"logs", {unreachable_line}}});
}

TEST(DiagnosticsCollect, PutsUnreachableRowsForSiblingsThatDoNotAnswer) {
  Siblings siblings;
  auto built = collect(own, "Joris", std::nullopt, siblings.ask());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(siblings.asked, (std::vector<std::string>{"setlist", "korvane"}));
  const auto& apps = (*built)["apps"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_TRUE(exact_equal(apps[0], unreachable("dovedovo"))) << apps[0].dump();
  EXPECT_TRUE(exact_equal(apps[1], unreachable("korvane"))) << apps[1].dump();
  EXPECT_TRUE(exact_equal(apps[2], *app(own))) << apps[2].dump();
  EXPECT_EQ(apps[0]["available"], false);
  EXPECT_EQ(apps[0]["logs"],
            parse(R"(["App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend."])"));
  EXPECT_EQ((*built)["member"], "Joris");
}

TEST(DiagnosticsCollect, NormalisesAndRedactsASiblingsAnswer) {
  Siblings siblings;
  siblings.answers.emplace("setlist", parse(R"({"app": "dovedovo", "version": "3.1.0", "platform": "mac",
    "available": true, "password": "geheim", "network": {"wifi": true, "ssid": "Thuis", "bytes_today": 5},
    "mixer": {"last_error": "Mixer op 192.168.1.20:10023 antwoordt niet"},
    "logs": ["mail naar jan@voorbeeld.nl", "koppelcode 123456", 7, ""]})"));
  siblings.answers.emplace("korvane", vostel::fail(std::string("Korvane is niet bereikbaar op dit toestel")));
  auto built = collect(own, "", std::nullopt, siblings.ask());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(exact_equal((*built)["apps"][0], parse(R"({"app": "dovedovo", "version": "3.1.0",
    "latest_version": null, "platform": "mac", "available": true, "network": {"wifi": true, "bytes_today": 5},
    "mixer": {"last_error": "Mixer op [weggefilterd] antwoordt niet"}, "recorder": {}, "oxli": {},
    "logs": ["mail naar [weggefilterd]", "[weggefilterd]"]})")))
      << (*built)["apps"][0].dump();
  EXPECT_TRUE(exact_equal((*built)["apps"][1], unreachable("korvane")));
}

TEST(DiagnosticsCollect, FailsWhenASiblingNamesAnUnknownApp) {
  Siblings siblings;
  siblings.answers.emplace("korvane", parse(R"({"app": "zevu"})"));
  auto built = collect(own, "Anne", std::nullopt, siblings.ask());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Onbekende diagnose-app");
}

TEST(DiagnosticsCollect, UsesTheOwnSnapshotInItsPlace) {
  Siblings siblings;
  siblings.answers.emplace("recorder", parse(R"({"app": "recorder", "version": "9.9.9"})"));
  const Json korvane = parse(R"({"app": "korvane", "version": "2.0.0"})");
  auto built = collect(korvane, "Anne", std::nullopt, siblings.ask());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(siblings.asked, (std::vector<std::string>{"setlist", "recorder"}));
  EXPECT_EQ((*built)["apps"][1]["version"], "2.0.0");
  EXPECT_EQ((*built)["apps"][2]["version"], "9.9.9");
}

TEST(DiagnosticsCollect, KeepsTheBandOnlyWhenKorvaneManagesIt) {
  const Json band = parse(R"({"role": "leader", "online_count": 2})");
  struct Case {
    const char* name;
    const char* korvane;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"manager", R"({"app": "korvane", "oxli": {"role": "beheer"}})", true},
      {"member", R"({"app": "korvane", "oxli": {"role": "member"}})", false},
      {"no role", R"({"app": "korvane"})", false},
      {"manager in another app", R"({"app": "dovedovo", "oxli": {"role": "beheer"}})", false},
  };
  for (const auto& c : cases) {
    Siblings siblings;
    siblings.answers.emplace("korvane", parse(c.korvane));
    auto built = collect(own, "Anne", band, siblings.ask());
    ASSERT_TRUE(built) << c.name << ": " << built.error();
    EXPECT_EQ(built->contains("band"), c.kept) << c.name;
  }
  Siblings none;
  auto without = collect(own, "Anne", std::nullopt, none.ask());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->contains("band"));
}

// The real link: the setlist app answers over its companion server, Korvane is not running.
TEST(DiagnosticsCollect, AsksTheSiblingsOverTheCompanionLink) {
  vostel::testing::SiblingApp setlist(companion::App::setlist);
  vostel::testing::TempDir korvane_folder;
  vostel::testing::Environment environment{{"VOSTEL_SHOW_DATA", setlist.data_dir().string()},
                                           {"KORVANE_NATIVE_DATA", korvane_folder.path().string()}};
  setlist.set_answer(parse(R"({"app": "dovedovo", "version": "3.1.0", "logs": ["bel 0612345678"]})"));
  auto built = collect(own, "Anne", std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const Json& apps = (*built)["apps"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]["version"], "3.1.0");
  EXPECT_EQ(apps[0]["logs"], parse(R"(["bel [weggefilterd]"])"));
  EXPECT_TRUE(exact_equal(apps[1], unreachable("korvane"))) << apps[1].dump();
  EXPECT_EQ(apps[2]["version"], "1.2.3");
  const auto calls = setlist.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].query);
  EXPECT_EQ(calls[0].query->kind(), companion::Query::Kind::diagnostics);
}

}  // namespace
}  // namespace vostel_network::diagnostics
