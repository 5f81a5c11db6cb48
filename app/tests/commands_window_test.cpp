// The page commands as the real app answers them to its page, driven by the self-check mode under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app_process.hpp"
#include "vostel/json.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace diagnostics = vostel_network::diagnostics;
using vostel::testing::SiblingApp;

// Each answer is kept as {ok: value} or {error: text}, as the page received it.
constexpr std::string_view script = R"((async function () {
  var host = window.vostelHost;
  var out = {};
  async function call(name, args) {
    try { return { ok: await host.invoke(name, args) }; } catch (e) { return { error: String(e) }; }
  }
  out.state = await call('api', { path: 'state', body: {} });
  out.info = await call('app_update_info', {});
  out.check = await call('app_update_check', { force: true });
  out.download = await call('app_update_download', { confirmedRelease: null, confirmed: false });
  out.enableAlone = await call('api', { path: 'enable', body: { enabled: true } });
  out.unknown = await call('api', { path: 'no_such_path', body: {} });
  out.local = await call('support_api', { input: { op: 'diagnose' } });
  out.phase = 'local';
  await host.invoke('qa_report', { result: out });
  // The test starts the setlist app now; the page asks until it answers.
  for (var i = 0; i < 150; i++) {
    out.pending = await call('support_api', { input: { op: 'pending' } });
    if (out.pending.ok !== undefined) break;
    await new Promise(function (resolve) { setTimeout(resolve, 200); });
  }
  out.remote = await call('support_api', { input: { op: 'diagnose' } });
  out.enableWith = await call('api', { path: 'enable', body: { enabled: true } });
  out.phase = 'done';
  await host.invoke('qa_report', { result: out });
})();
)";

Json setlist_report() {
  auto row = diagnostics::app(Json{{"app", "dovedovo"}, {"version", "3.1.0"}, {"available", true}});
  const Json rows[] = {*row};
  return *diagnostics::report("Femke", rows, std::nullopt);
}

TEST(CommandsWindow, ThePageReachesTheRecorderTheSupportAndUpdateCommands) {
  // The update check goes to the maker's host: only where nothing can leave the machine.
  if (!vostel::testing::only_loopback()) GTEST_SKIP() << "runs only in a private network namespace";
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/commands";
  fs::create_directories(qa / "data");
  fs::create_directories(home / "setlist");
  fs::create_directories(home / "korvane");
  vostel::testing::write_file(qa / "script.js", script);

  vostel::testing::AppProcess app({{"HOME", home.path().string()},
                                   {"VOSTEL_QA_DIR", qa.string()},
                                   {"VOSTEL_RECORDER_DATA", (qa / "data").string()},
                                   {"VOSTEL_SHOW_DATA", (home / "setlist").string()},
                                   {"KORVANE_NATIVE_DATA", (home / "korvane").string()},
                                   {"DISPLAY", xvfb.display()}},
                                  home / "errors.txt");
  ASSERT_TRUE(app.started());

  std::optional<Json> local;
  const bool reported = vostel::testing::eventually(
      [&] { return (local = vostel::testing::read_qa_result(qa / "result.json")).has_value(); }, 60s, 50ms);
  std::optional<SiblingApp> setlist;
  std::optional<Json> done;
  const Json report = setlist_report();
  if (reported) {
    setlist.emplace(vostel_network::companion::App::setlist, home / "setlist");
    setlist->set_answer(report);
    vostel::testing::eventually(
        [&] {
          done = vostel::testing::read_qa_result(qa / "result.json");
          return done && (*done)["phase"] == "done";
        },
        60s, 50ms);
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();

  ASSERT_TRUE(reported) << "the page reported nothing";
  const Json& first = *local;
  EXPECT_EQ(first["info"]["ok"],
            Json({{"app", "recorder"}, {"current", "0.1.24"}, {"platform", "linux"}, {"status", "idle"}}));
  EXPECT_EQ(first["check"],
            Json({{"error", "Geen verbinding met de updateserver. Probeer het later opnieuw."}}));
  EXPECT_EQ(first["download"], Json({{"error", "Bevestig eerst de update-download"}}));
  ASSERT_TRUE(first["state"].contains("ok")) << first["state"].dump();
  EXPECT_EQ(first["state"]["ok"]["enabled"], false);
  // Following needs the setlist app, and a test run never starts an installed one. The app's own start
  // already asked for it, so within the launch back-off the page hears that instead; on a slow machine
  // the back-off may have passed, and the page hears the launch's own refusal.
  const std::set<std::string> refusals = {
      "VOSTEL Dovedovo: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
      "gestart",
      "Dovedovo kon nog niet starten; probeer over enkele seconden opnieuw"};
  ASSERT_TRUE(first["enableAlone"].contains("error")) << first["enableAlone"].dump();
  EXPECT_TRUE(refusals.contains(first["enableAlone"]["error"])) << first["enableAlone"].dump();
  EXPECT_EQ(first["unknown"], Json({{"error", "Onbekende Divodovo-opdracht"}}));
  // Without the setlist app the report is built here, with placeholder rows for the apps that are away.
  const Json& built = first["local"]["ok"];
  EXPECT_EQ(built["protocol"], "vostel-diagnose-1") << first["local"].dump();
  ASSERT_EQ(built["apps"].size(), 3u) << built.dump();
  for (int i : {0, 1}) {
    EXPECT_EQ(built["apps"][i]["available"], false);
    EXPECT_EQ(built["apps"][i]["logs"], Json::array({diagnostics::unreachable_line}));
  }
  EXPECT_EQ(built["apps"][2]["app"], "recorder");
  EXPECT_EQ(built["apps"][2]["available"], true);
  // The refusals the page saw are among this app's remembered lines.
  const std::string logs = built["apps"][2]["logs"].dump();
  EXPECT_NE(logs.find("Onbekende Divodovo-opdracht"), std::string::npos) << logs;

  ASSERT_TRUE(done && (*done)["phase"] == "done") << (done ? done->dump() : "no result");
  EXPECT_EQ((*done)["pending"], Json({{"ok", report}}));
  EXPECT_EQ((*done)["remote"], Json({{"ok", report}}));
  // The app's own start asks for the setlist app too; on a slow machine that wake may come at any point.
  std::vector<SiblingApp::Entry> queries;
  bool woken_after_queries = false;
  for (const auto& call : setlist->calls()) {
    EXPECT_NE(call.call, SiblingApp::Call::open);
    if (call.query) {
      queries.push_back(call);
    } else if (call.call == SiblingApp::Call::wake && queries.size() == 2) {
      woken_after_queries = true;
    }
  }
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].query->content(), Json({{"op", "pending"}}));
  EXPECT_EQ(queries[1].query->content(), Json({{"op", "diagnose"}}));
  // With the setlist app running, following goes on after it was woken.
  EXPECT_TRUE(woken_after_queries);
  ASSERT_TRUE((*done)["enableWith"].contains("ok")) << (*done)["enableWith"].dump();
  EXPECT_EQ((*done)["enableWith"]["ok"]["enabled"], true);
}

}  // namespace
