// The real window resized live, as a band member drags its edge: no caption or text may run out of its button
// or box at any width the window allows. The page measures itself (self-check mode) after every size change.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_process.hpp"
#include "shell/shell.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x_window.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// After every change of the window's size: the elements whose content is larger than their box (overflow left
// visible, so anything larger spills out of it). The section that was open through the resize is measured
// first; then each of the other arrangements of the collapsible sections, and the next one stays open for the
// next resize, so each is carried through a live resize once.
constexpr std::string_view script = R"((async function () {
  var host = window.vostelHost;
  function $(id) { return document.getElementById(id); }
  function later(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  function frames() {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () { requestAnimationFrame(function () { setTimeout(resolve, 0); }); });
    });
  }
  var SKIP = ['HTML', 'BODY', 'INPUT', 'SELECT', 'OPTION', 'TEXTAREA', 'SCRIPT', 'STYLE', 'BR'];
  function name(e) {
    return e.id || e.tagName.toLowerCase() + ' "' + (e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40) + '"';
  }
  function spills(arrangement) {
    var found = [];
    var all = document.body.querySelectorAll('*');
    for (var i = 0; i < all.length; i++) {
      var e = all[i];
      if (SKIP.indexOf(e.tagName) >= 0 || e.getClientRects().length === 0) continue;
      var cs = getComputedStyle(e);
      if (cs.display === 'inline' || cs.display === 'contents') continue;
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') continue;
      if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) {
        found.push(arrangement + ': ' + name(e) + ' content ' + e.scrollWidth + 'x' + e.scrollHeight +
                   ' in ' + e.clientWidth + 'x' + e.clientHeight);
      }
    }
    return found;
  }
  var ARRANGEMENTS = [['usbConfig'], ['config', 'appUpdatesPanel'], ['config', 'supportPanel']];
  async function arrange(ids) {
    // The page's accordion closes the other sections of a level on each opening.
    ids.forEach(function (id) { $(id).open = true; });
    await frames();
  }
  var ready = false;
  for (var t = 0; t < 600 && !ready; ++t) {
    ready = !$('usbPane').hidden && $('appUpdatesPanel') !== null && $('supportPanel') !== null;
    if (!ready) await later(100);
  }
  var step = 0;
  await arrange(ARRANGEMENTS[0]);
  var size = '';
  for (;;) {
    var now = window.innerWidth + 'x' + window.innerHeight;
    if (now === size) { await later(50); continue; }
    await frames();
    if (window.innerWidth + 'x' + window.innerHeight !== now) continue;
    size = now;
    var current = step % ARRANGEMENTS.length;
    var found = spills(ARRANGEMENTS[current].join('+'));
    for (var k = 1; k <= ARRANGEMENTS.length; ++k) {
      var other = (current + k) % ARRANGEMENTS.length;
      await arrange(ARRANGEMENTS[other]);
      if (k < ARRANGEMENTS.length) found = found.concat(spills(ARRANGEMENTS[other].join('+')));
    }
    ++step;
    var out = { width: window.innerWidth, height: window.innerHeight, ready: ready, spills: found };
    try { await host.invoke('qa_report', { result: out }); } catch (e) {}
  }
})();
)";

TEST(ResizeWindow, NoTextSpillsOutOfItsBoxAfterALiveResize) {
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/resize";
  const fs::path data = qa / "data";
  fs::create_directories(data);
  vostel::testing::write_file(qa / "script.js", script);
  // REAPER and USB: the USB pane with its playback buttons is on screen beside the Mac's parts. No mixer
  // answers, which changes no box.
  vostel::testing::write_file(data / "usb.json", R"({"mode":"both","host":"127.0.0.1"})");

  vostel::testing::AppProcess app({{"HOME", home.path().string()},
                                   {"VOSTEL_QA_DIR", qa.string()},
                                   {"VOSTEL_RECORDER_DATA", data.string()},
                                   {"VOSTEL_RECORDER_PORT", "0"},
                                   {"DISPLAY", xvfb.display()}},
                                  home.path() / "errors.txt");
  ASSERT_TRUE(app.started());

  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);

  // The window's first size, then live resizes across the widths it allows (its minimum is 320 px).
  const std::vector<std::pair<int, int>> sizes = {{440, 760}, {320, 760}, {760, 760},
                                                  {320, 760}, {380, 760}, {440, 760}};
  std::vector<Json> measured;
  for (const auto& [width, height] : sizes) {
    if (!measured.empty()) {
      const auto window = vostel::testing::read_window(display, "VOSTEL Divodovo");
      ASSERT_TRUE(window.found);
      XResizeWindow(display, window.id, width, height);
      XFlush(display);
    }
    std::optional<Json> result;
    // The first report waits for the page and its web process to start on a loaded machine.
    const bool reported = vostel::testing::eventually(
        [&] {
          result = vostel::testing::read_qa_result(qa / "result.json");
          return result && (*result)["width"] == width && (*result)["height"] == height;
        },
        measured.empty() ? 60s : 15s, 20ms);
    ASSERT_TRUE(reported) << width << "x" << height << ": " << (result ? result->dump() : "no report")
                          << app.errors();
    measured.push_back(*result);
  }
  XCloseDisplay(display);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.errors();

  for (const Json& result : measured) {
    EXPECT_EQ(result["ready"], true) << "the USB pane and the panels never showed";
    EXPECT_EQ(result["spills"], Json::array()) << result["width"] << "x" << result["height"];
  }
}

}  // namespace
