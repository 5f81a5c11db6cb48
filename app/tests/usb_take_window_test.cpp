// A USB take from the page of the real app: under a private Xvfb, with a mixer and REAPER on loopback at
// their usual ports, the self-check script presses the page's buttons as a band member would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "shell/shell.hpp"
#include "vostel/process.hpp"
#include "vostel_testing/reaper_peer.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "vostel_testing/x32_peer.hpp"
#include "xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x_window.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using vostel::testing::X32Peer;
namespace fs = std::filesystem;

// Waits for the page's own state, as a band member looks at the screen, and records what it shows.
constexpr std::string_view script = R"((async function () {
  var host = window.vostelHost;
  var out = { steps: [] };
  function $(id) { return document.getElementById(id); }
  function wait(condition, limit) {
    return new Promise(function (resolve) {
      var start = Date.now();
      (function check() {
        if (condition()) return resolve(true);
        if (Date.now() - start > limit) return resolve(false);
        setTimeout(check, 50);
      })();
    });
  }
  function look(name) {
    out.steps.push({
      name: name,
      status: $('usbStatus').textContent,
      state: $('state').textContent,
      title: $('title').textContent,
      usbError: $('usbError').textContent,
      error: $('error').textContent,
      recording: document.body.classList.contains('recording'),
      record: !$('usbRecord').disabled,
      stop: !$('usbStop').disabled,
      last: !$('usbLast').disabled,
      mixer: $('usbMixerInfo').textContent,
      configHidden: $('config').hidden
    });
  }
  out.ready = await wait(function () { return !$('usbPane').hidden && !$('usbRecord').disabled; }, 30000);
  look('ready');
  if (out.ready) {
    $('usbRecord').click();
    out.recording = await wait(function () {
      return document.body.classList.contains('recording') && !$('usbStop').disabled;
    }, 20000);
    look('recording');
    $('usbStop').click();
    out.stopped = await wait(function () { return !$('usbLast').disabled; }, 20000);
    look('stopped');
  }
  await host.invoke('qa_report', { result: out });
})();
)";

TEST(UsbTakeWindow, ThePageRecordsATakeOnTheStickAndShowsItAsTheLast) {
  // The peers take the mixer's and REAPER's fixed ports: only in a private network namespace.
  if (!vostel::testing::only_loopback())
    GTEST_SKIP() << "needs a private network namespace (scripts/test makes one)";
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/usb-take";
  const fs::path data = qa / "data";
  fs::create_directories(data);
  vostel::testing::write_file(qa / "script.js", script);
  // USB-only, with the mixer's address known; the stick holds one earlier take in REC.
  vostel::testing::write_file(data / "usb.json", R"({"mode":"usb","host":"127.0.0.1"})");

  X32Peer mixer("127.0.0.1", 10023);
  mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav"}), "REC");
  mixer.set_value("/-stat/tape/file", std::string("REC/R_001.wav"));
  vostel::testing::ReaperPeer reaper("127.0.0.1", 8080);

  vostel::testing::AppProcess app({{"HOME", home.path().string()},
                                   {"VOSTEL_QA_DIR", qa.string()},
                                   {"VOSTEL_RECORDER_DATA", data.string()},
                                   {"VOSTEL_RECORDER_PORT", "0"},
                                   {"DISPLAY", xvfb.display()}},
                                  home.path() / "errors.txt");
  ASSERT_TRUE(app.started());

  std::optional<Json> result;
  const bool reported = vostel::testing::eventually(
      [&] {
        std::error_code error;
        if (!fs::exists(qa / "result.json", error)) return false;
        Json value = Json::parse(vostel::testing::read_file(qa / "result.json"), nullptr, false);
        if (value.is_discarded()) return false;
        result = std::move(value);
        return true;
      },
      90s);

  // The window as the band saw it at the end, for whoever reads the test run.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (Display* display = XOpenDisplay(xvfb.display().c_str())) {
    const auto window = vostel::testing::read_window(display, "VOSTEL Divodovo");
    if (window.found) {
      char id[32];
      std::snprintf(id, sizeof id, "0x%lx", window.id);
      const fs::path artefacts = VOSTEL_ARTEFACT_DIR;
      fs::create_directories(artefacts);
      (void)vostel::process::spawn(
          {"import", "-display", xvfb.display(), "-window", id, (artefacts / "usb-take.png").string()},
          vostel::process::Wait::until_exit);
    }
    XCloseDisplay(display);
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();

  ASSERT_TRUE(reported) << "the script reported nothing";
  const Json& steps = (*result)["steps"];
  ASSERT_EQ((*result)["ready"], true) << result->dump(2);
  EXPECT_EQ((*result)["recording"], true) << result->dump(2);
  EXPECT_EQ((*result)["stopped"], true) << result->dump(2);
  ASSERT_EQ(steps.size(), 3u) << result->dump(2);

  // USB-only: the main screen is the stick's, the Mac section is out of the way.
  EXPECT_EQ(steps[0]["configHidden"], true);
  EXPECT_EQ(steps[0]["last"], false) << "no take of this evening yet";
  EXPECT_EQ(steps[1]["title"], "USB-opname");
  EXPECT_EQ(steps[1]["recording"], true);
  EXPECT_NE(steps[1]["status"].get<std::string>().find("USB-opname"), std::string::npos) << steps[1];
  EXPECT_EQ(steps[2]["recording"], false);
  EXPECT_EQ(steps[2]["last"], true);
  for (const auto& step : steps) EXPECT_EQ(step["usbError"], "") << step;

  // The take is on the stick and kept as the last; the mixer's settings are as they were.
  const Json stored = Json::parse(vostel::testing::read_file(data / "usb.json"));
  EXPECT_EQ(stored["last"], Json({{"file", "REC/R_002.wav"}, {"title", "USB-opname"}})) << stored;
  EXPECT_EQ(mixer.value("/-stat/tape/state"), X32Peer::Value(std::int32_t{0}));
  EXPECT_EQ(mixer.value("/outputs/rec/01/src"), X32Peer::Value(std::int32_t{0})) << "settings put back";
  EXPECT_EQ(vostel::testing::read_file(data / "usb-session.json"), "null");
}

}  // namespace
