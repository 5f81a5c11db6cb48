// The real app under a private Xvfb: its start as one instance, background start, closing that hides, the
// siblings' wake, open and questions over the companion link, the idle exit and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "runtime/callbacks.hpp"
#include "shell/shell.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x_window.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using vostel::testing::AppProcess;
using vostel::testing::eventually;
using vostel::testing::SiblingApp;
namespace fs = std::filesystem;
namespace companion = vostel_network::companion;

class AppRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
    fs::create_directories(data);
    // The window may go away between two requests; Xlib's default handler would end the test for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  // Everything the app finds lies in this test's folders; the setlist app is a loopback sibling.
  std::map<std::string, std::string> variables(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> all = {
        {"HOME", home.path().string()},
        {"DISPLAY", xvfb.display()},
        {"VOSTEL_RECORDER_DATA", data.string()},
        {"VOSTEL_SHOW_DATA", (home / "setlist").string()},
        {"KORVANE_NATIVE_DATA", (home / "korvane").string()},
        {"VOSTEL_RECORDER_PORT", "0"},
    };
    all.merge(more);
    return all;
  }

  std::unique_ptr<AppProcess> start(std::map<std::string, std::string> more = {},
                                    std::vector<std::string> arguments = {}) {
    auto app = std::make_unique<AppProcess>(variables(std::move(more)),
                                            home / ("errors-" + std::to_string(++runs) + ".txt"),
                                            std::move(arguments));
    EXPECT_TRUE(app->started());
    return app;
  }

  vostel::testing::XWindowState window() const {
    return vostel::testing::read_window(display, "VOSTEL Divodovo");
  }
  bool window_becomes(int map_state, std::chrono::milliseconds timeout = 30s) const {
    return eventually([&] { return window().map_state == map_state; }, timeout, 20ms);
  }
  bool running() const { return fs::exists(endpoint_file); }

  vostel::testing::Xvfb xvfb;
  vostel::testing::TempDir home;
  // Inside a self-check folder, so that the tests that need the mode only have to name it.
  fs::path qa = home / "Documents/VOSTEL-build/qa/run";
  fs::path data = qa / "data";
  fs::path endpoint_file = data / "companion.json";
  SiblingApp setlist{companion::App::setlist, home / "setlist"};
  // This process asks the app as its siblings do.
  vostel::testing::Environment environment{{"VOSTEL_RECORDER_DATA", data.string()}};
  Display* display = nullptr;
  int runs = 0;
};

TEST_F(AppRuntime, ANormalStartShowsTheWindowAndASecondStartHandsOver) {
  auto app = start();
  ASSERT_TRUE(window_becomes(IsViewable)) << app->errors();
  ASSERT_TRUE(eventually([&] { return running(); }, 10s));
  struct stat info {};
  ASSERT_EQ(stat(endpoint_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The setlist app was made sure of once, at start.
  EXPECT_TRUE(setlist.wait_for_calls(1, 10s));
  EXPECT_EQ(setlist.calls().at(0).call, SiblingApp::Call::wake);

  // Closing only hides: the app and its recorder go on.
  vostel::testing::send_close(display, window().id);
  ASSERT_TRUE(window_becomes(IsUnmapped, 10s));
  EXPECT_FALSE(app->wait(500ms));
  auto status = companion::query(companion::App::recorder, companion::Query::recorder_mac_status());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["host"], "127.0.0.1");

  // A second start asks the first to open its window and ends quietly.
  auto second = start();
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_EQ(second->errors(), "");
  EXPECT_TRUE(window_becomes(IsViewable, 10s));

  // SIGTERM ends the app as the platform's quit would; the endpoint file stays.
  const std::string endpoint = vostel::testing::read_file(endpoint_file);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
  ASSERT_TRUE(running());
  EXPECT_EQ(vostel::testing::read_file(endpoint_file), endpoint);
  EXPECT_EQ(app->errors(), "");
}

TEST_F(AppRuntime, ABackgroundStartStaysHiddenUntilASiblingOpensIt) {
  auto app = start({{"VOSTEL_BACKGROUND", "1"}});
  ASSERT_TRUE(eventually([&] { return running(); }, 30s)) << app->errors();
  // A window never shown may not even exist on the X server yet.
  std::this_thread::sleep_for(2s);
  EXPECT_NE(window().map_state, IsViewable);

  // A second start in background only wakes the running app, as a sibling's wake does.
  auto second = start({}, {"--vostel-background"});
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_EQ(second->errors(), "");
  const auto endpoint = companion::endpoint(companion::App::recorder);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(companion::contact(companion::App::recorder, *endpoint, false));
  std::this_thread::sleep_for(1s);
  EXPECT_NE(window().map_state, IsViewable);

  auto opened = companion::contact(companion::App::recorder, *endpoint, true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(window_becomes(IsViewable, 10s));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
}

TEST_F(AppRuntime, ADamagedSettingsFileEndsTheStartWith101AndStaysAsItWas) {
  const std::string damaged = "{\"host\": \"127.0.0.1\", ";
  vostel::testing::write_file(data / "settings.json", damaged);
  auto app = start();
  // The failure waits in a dialog until someone closes it.
  const auto dialog = [&] {
    return vostel::testing::read_window(display, vostel_recorder_app_lib::shell::start_failure_title);
  };
  ASSERT_TRUE(eventually([&] { return dialog().map_state == IsViewable; }, 30s, 20ms)) << app->errors();
  vostel::testing::send_close(display, dialog().id);
  EXPECT_EQ(app->wait(30s), 101);
  EXPECT_NE(app->errors().find("Divodovo kon niet starten: "), std::string::npos) << app->errors();
  EXPECT_EQ(vostel::testing::read_file(data / "settings.json"), damaged);
  EXPECT_FALSE(running());
  EXPECT_FALSE(window().found && window().map_state == IsViewable);
}

TEST_F(AppRuntime, OnlyABackgroundInstanceEndsItselfWhenIdle) {
  // The self-check mode lets the watchdog run on a short clock; on stage it checks every minute for 6 h.
  const std::map<std::string, std::string> short_clock = {{"VOSTEL_QA_DIR", qa.string()},
                                                          {"VOSTEL_QA_IDLE_PERIOD_MS", "50"},
                                                          {"VOSTEL_QA_IDLE_LIMIT_MS", "1500"}};
  {
    auto shown = start(short_clock);
    ASSERT_TRUE(window_becomes(IsViewable)) << shown->errors();
    EXPECT_FALSE(shown->wait(4s)) << "a normal start never ends for idleness";
    shown->signal(SIGTERM);
    EXPECT_EQ(shown->wait(15s), 0);
  }
  auto background = start([&] {
    auto variables = short_clock;
    variables["VOSTEL_BACKGROUND"] = "1";
    return variables;
  }());
  ASSERT_TRUE(eventually([&] { return running(); }, 30s)) << background->errors();
  EXPECT_EQ(background->wait(20s), 0) << background->errors();
  EXPECT_TRUE(running()) << "the endpoint file stays after the idle exit";
}

TEST_F(AppRuntime, ASiblingAsksTheMacStatusWhileThePagePolls) {
  vostel::testing::write_file(qa / "script.js", R"((function () {
  var host = window.vostelHost, polls = 0, last = null;
  setInterval(function () {
    host.invoke('api', { path: 'state', body: {} }).then(
      function (value) { polls++; last = value; },
      function (error) { polls++; last = error; });
  }, 300);
  setInterval(function () { host.invoke('qa_report', { result: { polls: polls, last: last } }); }, 500);
})();
)");
  auto app = start({{"VOSTEL_QA_DIR", qa.string()}});
  ASSERT_TRUE(window_becomes(IsViewable)) << app->errors();
  const auto polls = [&] {
    const auto text = fs::exists(qa / "result.json") ? vostel::testing::read_file(qa / "result.json") : "";
    const Json result = Json::parse(text, nullptr, false);
    return result.is_object() ? result.value("polls", 0) : 0;
  };
  ASSERT_TRUE(eventually([&] { return polls() >= 3; }, 20s));
  const int before = polls();

  for (int i = 0; i < 5; ++i) {
    auto status = companion::query(companion::App::recorder, companion::Query::recorder_mac_status());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->size(), 2u) << status->dump();
    EXPECT_EQ((*status)["host"], "127.0.0.1");
    EXPECT_TRUE((*status)["launcher"].is_object()) << status->dump();
    EXPECT_TRUE((*status)["launcher"].contains("verified")) << status->dump();
    std::this_thread::sleep_for(200ms);
  }
  auto diagnostics = companion::query(companion::App::recorder, companion::Query::diagnostics());
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  EXPECT_EQ((*diagnostics)["app"], "recorder");
  EXPECT_EQ((*diagnostics)["version"], "0.1.24");
  EXPECT_TRUE(eventually([&] { return polls() > before + 2; }, 5s)) << "the page kept polling";

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(15s), 0);
}

}  // namespace
