// The real app under a private Xvfb, driven by the self-check mode; the window is read from the X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app_process.hpp"
#include "description/description.hpp"
#include "pages/serve.hpp"
#include "shell/shell.hpp"
#include "vostel/process.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x_window.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using vostel::testing::read_window;
using vostel::testing::XWindowState;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view script = R"((async function () {
  var host = window.vostelHost;
  var out = { violations: [] };
  document.addEventListener('securitypolicyviolation', function (e) {
    out.violations.push({ directive: e.violatedDirective, policy: e.originalPolicy });
  });
  try { out.info = await host.invoke('app_update_info', {}); } catch (e) { out.info = 'failed: ' + e; }
  try { await host.invoke('no_such_command', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
  window.inlineRan = false;
  var inline = document.createElement('script');
  inline.textContent = 'window.inlineRan = true;';
  document.body.appendChild(inline);
  var style = document.createElement('style');
  style.textContent = 'body { margin-left: 77px; }';
  document.head.appendChild(style);
  function load(src) {
    return new Promise(function (resolve) {
      var element = document.createElement('script');
      element.src = src;
      element.onload = function () { resolve('load'); };
      element.onerror = function () { resolve('error'); };
      document.head.appendChild(element);
    });
  }
  out.trailing = await load('/app.js/');
  out.escaped = await load('/%61pp.js');
  await new Promise(function (resolve) { setTimeout(resolve, 300); });
  out.inlineRan = window.inlineRan;
  out.marginLeft = getComputedStyle(document.body).marginLeft;
  out.phase = 'checked';
  await host.invoke('qa_report', { result: out });
  out.visibility = [];
  document.addEventListener('visibilitychange', function () { out.visibility.push(document.hidden); });
  out.hiddenBeforeClose = document.hidden;
  await host.invoke('qa_window', { action: 'close' });
  await new Promise(function (resolve) { setTimeout(resolve, 2500); });
  out.hiddenWhileClosed = document.hidden;
  await host.invoke('qa_window', { action: 'show' });
  for (var i = 0; i < 100 && out.visibility.length < 2; ++i) {
    await new Promise(function (r) { setTimeout(r, 50); });
  }
  out.hiddenAfterShow = document.hidden;
  out.phase = 'shown';
  await host.invoke('qa_report', { result: out });
})();
)";

template <class Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(AppWindow, TheWindowsClassIsTheOneItsDesktopEntryNames) {
  const std::string wm_class = vostel::testing::desktop_entry_value(
      vostel::testing::read_file(VOSTEL_DESKTOP_ENTRY), "StartupWMClass");
  ASSERT_FALSE(wm_class.empty()) << VOSTEL_DESKTOP_ENTRY << " names no StartupWMClass";

  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  vostel::testing::AppProcess app({{"HOME", home.path().string()},
                                   {"VOSTEL_RECORDER_DATA", (home.path() / "data").string()},
                                   {"DISPLAY", xvfb.display()}},
                                  home.path() / "errors.txt");
  ASSERT_TRUE(app.started());
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  XWindowState shown;
  EXPECT_TRUE(wait_for(
      [&] { return (shown = read_window(display, "VOSTEL Divodovo")).map_state == IsViewable; }, 60s))
      << app.errors();
  XCloseDisplay(display);
  // A dock matches either half of WM_CLASS against the entry's StartupWMClass.
  EXPECT_EQ(shown.wm_class, wm_class);
  EXPECT_EQ(shown.wm_instance, wm_class);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();
}

// What may run beside a running app: a second start with its data folder hands over; one with another data
// folder cannot start, since the sample-control port is one per machine whatever the title port.
TEST(AppWindow, ASecondStartHandsOverAndAnotherDataFolderCannotStartBeside) {
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const auto variables = [&](const std::string& folder) {
    return std::map<std::string, std::string>{{"HOME", home.path().string()},
                                              {"VOSTEL_RECORDER_DATA", (home.path() / folder).string()},
                                              {"DISPLAY", xvfb.display()}};
  };
  vostel::testing::AppProcess first(variables("first"), home.path() / "first.txt");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for([&] { return fs::exists(home.path() / "first/companion.json"); }, 60s))
      << first.errors();

  vostel::testing::AppProcess again(variables("first"), home.path() / "again.txt");
  EXPECT_EQ(again.wait(30s), 0) << again.errors();
  EXPECT_EQ(again.errors(), "");

  auto other_port = variables("second");
  other_port["VOSTEL_RECORDER_PORT"] = "17800";
  vostel::testing::AppProcess second(other_port, home.path() / "second.txt");
  // Its failure waits in a dialog until someone closes it; the port names no file of the second folder.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  const auto dialog = [&] {
    return read_window(display, vostel_recorder_app_lib::shell::start_failure_title);
  };
  EXPECT_TRUE(wait_for([&] { return dialog().map_state == IsViewable; }, 60s)) << second.errors();
  vostel::testing::send_close(display, dialog().id);
  XCloseDisplay(display);
  EXPECT_EQ(second.wait(60s), 101) << second.errors();
  EXPECT_EQ(second.errors(),
            "Divodovo kon niet starten: Lokale USB-samplepoort is al in gebruik; sluit de andere Divodovo\n");

  EXPECT_FALSE(first.wait(0ms).has_value());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.errors();
}

TEST(AppWindow, SelfCheckDrivesTheRealWindow) {
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/window";
  fs::create_directories(qa / "data");
  vostel::testing::write_file(qa / "script.js", script);

  vostel::testing::AppProcess app({{"HOME", home.path().string()},
                                   {"VOSTEL_QA_DIR", qa.string()},
                                   {"VOSTEL_RECORDER_DATA", (qa / "data").string()},
                                   {"DISPLAY", xvfb.display()}},
                                  home.path() / "errors.txt");
  ASSERT_TRUE(app.started());

  // The window may go away between two requests; Xlib's default handler would end the test for that.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  const auto window = [&] { return read_window(display, "VOSTEL Divodovo"); };

  XWindowState shown;
  EXPECT_TRUE(wait_for([&] { return (shown = window()).map_state == IsViewable; }, 30s));
  std::optional<Json> checked;
  EXPECT_TRUE(wait_for(
      [&] { return (checked = vostel::testing::read_qa_result(qa / "result.json")).has_value(); }, 30s));
  bool saw_hidden = wait_for([&] { return window().map_state == IsUnmapped; }, 10s);
  std::optional<Json> last;
  EXPECT_TRUE(wait_for(
      [&] {
        last = vostel::testing::read_qa_result(qa / "result.json");
        return last && (*last)["phase"] == "shown";
      },
      15s));
  const bool mapped_again = wait_for([&] { return window().map_state == IsViewable; }, 5s);
  const XWindowState final_state = window();

  // A picture of the window for whoever reads the test run.
  const fs::path artefacts = VOSTEL_ARTEFACT_DIR;
  fs::create_directories(artefacts);
  if (final_state.found) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", final_state.id);
    (void)vostel::process::spawn(
        {"import", "-display", xvfb.display(), "-window", id, (artefacts / "window.png").string()},
        vostel::process::Wait::until_exit);
  }
  XCloseDisplay(display);

  // SIGTERM ends the app as the platform's quit would: status 0.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();

  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["info"],
            Json({{"app", "recorder"}, {"current", "0.1.24"}, {"platform", "linux"}, {"status", "idle"}}));
  EXPECT_EQ((*checked)["unknown"], shell::not_found_error("no_such_command"));
  EXPECT_EQ((*checked)["inlineRan"], false);
  EXPECT_EQ((*checked)["marginLeft"], "0px");
  EXPECT_EQ((*checked)["trailing"], "load");
  EXPECT_EQ((*checked)["escaped"], "load");
  const auto description = run::inner(pages::embedded_pages());
  ASSERT_TRUE(description);
  const std::string policy =
      pages::served_policy(description->policy, pages::embedded_pages().hashes("/index.html"));
  std::set<std::string> directives;
  for (const auto& violation : (*checked)["violations"]) {
    EXPECT_EQ(violation["policy"], policy);
    directives.insert(violation["directive"].get<std::string>());
  }
  EXPECT_TRUE(directives.contains("script-src") || directives.contains("script-src-elem"))
      << (*checked).dump();
  EXPECT_TRUE(directives.contains("style-src") || directives.contains("style-src-elem")) << (*checked).dump();

  ASSERT_TRUE(shown.found);
  EXPECT_EQ(shown.title, "VOSTEL Divodovo");
  EXPECT_EQ(shown.map_state, IsViewable);
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(440, 760));
  EXPECT_TRUE(shown.hint_flags & PMinSize);
  EXPECT_FALSE(shown.hint_flags & PMaxSize);
  EXPECT_EQ(std::pair(shown.min_width, shown.min_height), std::pair(320, 600));
  EXPECT_TRUE(saw_hidden) << "qa_window close did not hide the window";
  // The page sees its window hidden and shown again, so it can rest while nobody looks at it.
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["hiddenBeforeClose"], false);
  EXPECT_EQ((*last)["hiddenWhileClosed"], true);
  EXPECT_EQ((*last)["hiddenAfterShow"], false);
  EXPECT_EQ((*last)["visibility"], Json::array({true, false}));
  EXPECT_TRUE(mapped_again) << "qa_window show did not show the window";
}

// Run at every finished load: proves that the page's own state poll answers and goes on, then reports
// with a token of this load and the app's diagnose report.
constexpr std::string_view poll_script = R"((async function () {
  var host = window.vostelHost;
  var details = document.getElementById('details');
  var written = function () {
    return new Promise(function (resolve) {
      (function check() { if (details.textContent !== '') resolve(); else setTimeout(check, 50); })();
    });
  };
  await written();
  details.textContent = '';
  await written();
  var out = { token: String(Math.random()), polled: true };
  try { out.report = await host.invoke('support_api', { input: { op: 'diagnose' } }); } catch (e) { out.report = e; }
  await host.invoke('qa_report', { result: out });
})();
)";

struct QaApp {
  vostel::testing::TempDir home;
  fs::path qa = home.path() / "Documents/VOSTEL-build/qa/page";
  std::map<std::string, std::string> variables;

  explicit QaApp(const std::string& display) {
    fs::create_directories(qa / "data");
    vostel::testing::write_file(qa / "script.js", poll_script);
    variables = {{"HOME", home.path().string()},
                 {"VOSTEL_QA_DIR", qa.string()},
                 {"VOSTEL_RECORDER_DATA", (qa / "data").string()},
                 {"DISPLAY", display}};
  }
  // The latest report of a page that polled, other than the one with this token.
  std::optional<Json> polled(const std::string& not_token = {}) const {
    auto result = vostel::testing::read_qa_result(qa / "result.json");
    if (!result || (*result)["polled"] != true || (*result)["token"] == not_token) return std::nullopt;
    return result;
  }
};

TEST(AppWindow, ThePageComesBackWhenItsWebProcessIsKilled) {
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  QaApp qa(xvfb.display());
  vostel::testing::AppProcess app(qa.variables, qa.home.path() / "errors.txt");
  ASSERT_TRUE(app.started());

  std::optional<Json> first;
  ASSERT_TRUE(wait_for([&] { return (first = qa.polled()).has_value(); }, 60s)) << app.errors();
  const pid_t web = vostel::testing::child_named(app.pid(), "WebKitWebProces");
  ASSERT_GT(web, 0);
  ASSERT_EQ(kill(web, SIGKILL), 0);

  // The reload itself is immediate (the back-off's own test holds that); a new web process on a loaded
  // machine takes as long as the first one could, so the bound is the first load's.
  const auto killed = std::chrono::steady_clock::now();
  std::optional<Json> again;
  EXPECT_TRUE(wait_for([&] { return (again = qa.polled((*first)["token"])).has_value(); }, 60s))
      << "the page did not poll again after its web process was killed";
  RecordProperty("back_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - killed)
                                                       .count()));
  // The recorder and the app went on as if nothing happened; the diagnose report says what did.
  EXPECT_FALSE(app.wait(0ms).has_value());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["report"].dump().find("Webproces van venster main gestopt (vastgelopen)"),
            std::string::npos)
      << (*again)["report"].dump();
  EXPECT_EQ((*first)["report"].dump().find("Webproces"), std::string::npos);
}

TEST(AppWindow, ABackgroundStartRunsNoWebEngineUntilTheWindowIsFirstShown) {
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  QaApp qa(xvfb.display());
  auto background = qa.variables;
  background["VOSTEL_BACKGROUND"] = "1";
  vostel::testing::AppProcess app(background, qa.home.path() / "errors.txt");
  ASSERT_TRUE(app.started());

  // Running (its endpoint is published), a while later still without a web or network process.
  ASSERT_TRUE(wait_for([&] { return fs::exists(qa.qa / "data/companion.json"); }, 60s)) << app.errors();
  std::this_thread::sleep_for(1s);
  for (const auto& name : vostel::testing::child_names(app.pid())) {
    EXPECT_FALSE(name.starts_with("WebKit")) << name;
  }
  EXPECT_FALSE(qa.polled());

  // A second start shows the window: the page comes up, paints its state and polls.
  vostel::testing::AppProcess second(qa.variables, qa.home.path() / "second.txt");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30s), 0) << second.errors();
  EXPECT_TRUE(wait_for([&] { return qa.polled().has_value(); }, 60s)) << app.errors();
  EXPECT_GT(vostel::testing::child_named(app.pid(), "WebKitWebProces"), 0);

  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(read_window(display, "VOSTEL Divodovo").map_state, IsViewable);
  XCloseDisplay(display);

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();
}

}  // namespace
