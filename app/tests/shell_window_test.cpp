// The shell layer in a real GTK window with WebKitGTK under a private Xvfb.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "commands/dispatcher.hpp"
#include "description/description.hpp"
#include "mac_qa/mac_qa.hpp"
#include "shell/shell.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "xvfb.hpp"

namespace {

using namespace vostel_recorder_app_lib;
using shell::Json;

// 4,194,304 characters. The page script compares the answer with a 16-character block repeated
// 262144 times, which is the same total, so both places must change together.
constexpr std::size_t big_size = 4 * 1024 * 1024;

// The size is a multiple of the 16-character block, so the loop stops exactly at big_size. With
// another size it would overshoot, and the length check would fail.
std::string big_answer() {
  std::string text;
  text.reserve(big_size);
  while (text.size() < big_size) text += "0123456789abcdef";
  return text;
}

struct Refusal {
  std::string window, uri, command;
};

// The first load of "main" runs the script, which hands its findings over with "done" and then
// moves to about:blank. That second load posts on the raw channel. The run ends once a refusal
// from "other" and one from about:blank have both been recorded, in whichever order they come.
TEST(ShellWindow, AnswersLargeValuesAndRefusesOtherWindowsAndOrigins) {
  if (!vostel::testing::display_in_this_process()) return;
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  auto description = run::inner(pages::embedded_pages());
  ASSERT_TRUE(description);

  std::optional<Json> result;
  std::vector<Refusal> refusals;
  // The real dispatcher for the commands whose values may nest: they answer what they were given.
  commands::Bodies bodies;
  // Both bodies echo their input, so an error the page gets for a nested value comes from the
  // checks before them.
  bodies.api = [](const std::string&, Json body) -> vostel::Result<Json> { return body; };
  bodies.qa_report = [](Json value) -> vostel::Result<Json> { return value; };
  commands::JobPool pool;
  commands::Dispatcher dispatch(std::move(bodies), pool);
  std::vector<std::string> commands_seen;
  int main_loads = 0;

  shell::Config config;
  config.windows = description->windows;
  config.pages = description->pages;
  config.policy = description->policy;
  config.icon_rgba = description->window_icon;
  // The second window loads the app's own index.html, so its refusal has to rest on the window and
  // not on a foreign page.
  config.hooks.setup = [](shell::Shell& shell) -> vostel::Result<void> {
    shell::WindowDefinition other;
    other.label = "other";
    other.page = "index.html";
    other.title = "other";
    other.width = 200;
    other.height = 200;
    return shell.create_window(other);
  };
  config.hooks.command = [&](shell::Call& call) {
    // Noted before any command is handled, so a call from "other" that got through would leave an
    // entry starting with "other:" and fail the check at the end.
    commands_seen.push_back(call.window + ":" + call.command);
    if (call.command == "echo_big") {
      call.reply.resolve(big_answer());
      return true;
    }
    if (call.command == "api" || call.command == "qa_report") return dispatch(call);
    if (call.command == "done") {
      // Stored before the reply. The script awaits that reply before it leaves the page, so the
      // findings are in hand by the time about:blank loads.
      result = call.args["result"];
      call.reply.resolve(nullptr);
      return true;
    }
    return false;
  };
  // Filled in after make_shell but before run(). The refused hook dereferences it, so the loop
  // must not start earlier.
  shell::Shell* shell_ref = nullptr;
  config.hooks.page_load = [&](shell::Shell& shell, const std::string& window, shell::LoadKind kind) {
    // Other load kinds are skipped, so main_loads counts completed pages: 1 is the app page, 2 is
    // about:blank.
    if (kind != shell::LoadKind::finished) return;
    if (window == "other") {
      (void)shell.evaluate("other", "window.vostelHost.invoke('echo_big', {}).catch(function () {});");
      return;
    }
    if (++main_loads == 1) {
      (void)shell.evaluate("main", R"((async function () {
        var host = window.vostelHost;
        var r = {};
        var value = await host.invoke('echo_big', {});
        r.length = value.length;
        r.intact = value === '0123456789abcdef'.repeat(262144);
        try { await host.invoke('unknown_command', {}); } catch (e) { r.unknown = e; }
        try { await host.invoke('plugin:window|show', {}); } catch (e) { r.show = e; }
        // Raw messages that are no strict JSON text: nested too deep, or a repeated member. The channel
        // answers with the envelope that invoke() would turn into a rejection.
        var raw = window.webkit.messageHandlers.vostelHost;
        var refusal = async function (text) {
          var envelope = JSON.parse(await raw.postMessage(text));
          return envelope.ok ? 'taken' : envelope.error;
        };
        var nested = function (depth) { return '['.repeat(depth) + ']'.repeat(depth); };
        r.deep = await refusal('{"cmd":"echo_big","args":{"a":' + nested(200) + '}}');
        // The nesting limit holds for each argument's value, not for the message around it.
        r.values = [];
        for (var depth of [64, 65]) {
          r.values.push(await refusal('{"cmd":"api","args":{"path":"state","body":' + nested(depth) + '}}'));
          r.values.push(await refusal('{"cmd":"qa_report","args":{"result":' + nested(depth) + '}}'));
        }
        r.twice = await refusal('{"cmd":"unknown_command","cmd":"echo_big","args":{}}');
        await host.invoke('done', { result: r });
        location.href = 'about:blank';
      })();)");
    } else {
      // A page from elsewhere that finds the channel directly.
      (void)shell.evaluate("main",
                           "window.webkit.messageHandlers.vostelHost.postMessage("
                           "JSON.stringify({cmd: 'echo_big', args: {}})).catch(function () {});");
    }
  };
  config.hooks.refused = [&](const std::string& window, const std::string& uri, const std::string& command) {
    refusals.push_back({window, uri, command});
    // Worked out afresh from the whole list at each refusal. The refused plugin:window|show from
    // "main" sets neither flag, so it cannot end the run early.
    bool other = false, remote = false;
    for (const auto& r : refusals) {
      other |= r.window == "other";
      remote |= r.uri == "about:blank";
    }
    if (other && remote) shell_ref->exit(0);
  };

  auto made = shell::make_shell(std::move(config));
  ASSERT_TRUE(made) << made.error();
  shell_ref = made->get();
  // A stuck test ends with status 3 instead of hanging.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Waits at most 600 times 100 ms, about a minute. The flag is held through a shared pointer
  // because this detached thread may still be asleep when the test returns.
  std::thread([shell = shell_ref, finished] {
    for (int i = 0; i < 600 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!*finished) shell->exit(3);
  }).detach();
  EXPECT_EQ((*made)->run(), 0);
  *finished = true;

  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["length"], big_size);
  EXPECT_EQ((*result)["intact"], true);
  EXPECT_EQ((*result)["unknown"], shell::not_found_error("unknown_command"));
  EXPECT_EQ((*result)["show"], shell::refused_error("plugin:window|show"));
  EXPECT_EQ((*result)["deep"], "Ongeldige opdracht");
  // The script pushes api and then qa_report for each depth, so the order is 64, 64, 65, 65:
  // nesting of 64 is accepted, and 65 is refused with the name of the argument at fault.
  EXPECT_EQ((*result)["values"], Json::array({"taken", "taken", shell::argument_error("body", "api"),
                                              shell::argument_error("result", "qa_report")}));
  EXPECT_EQ((*result)["twice"], "Ongeldige opdracht");
  for (const auto& seen : commands_seen) EXPECT_TRUE(seen.starts_with("main:")) << seen;
  bool saw_show = false;
  for (const auto& r : refusals) saw_show |= r.command == "plugin:window|show" && r.window == "main";
  EXPECT_TRUE(saw_show);
}

// Setup queues a reopen while the window is still hidden. The reopen event shows the window,
// writes the record and asks to exit, and the two exit events follow.
TEST(ShellWindow, ReopenShowsTheHiddenWindowAndTheSelfCheckRecordsIt) {
  if (!vostel::testing::display_in_this_process()) return;
  vostel::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
  vostel::testing::TempDir home;
  const auto qa = home.path() / "Documents/VOSTEL-build/qa/reopen";
  std::filesystem::create_directories(qa / "data");
  setenv("HOME", home.path().c_str(), 1);
  setenv("VOSTEL_QA_DIR", qa.c_str(), 1);
  setenv("VOSTEL_RECORDER_DATA", (qa / "data").c_str(), 1);
  auto description = run::inner(pages::embedded_pages());
  ASSERT_TRUE(description);

  std::vector<std::string> events;
  // Optional, so that a setup hook that never ran leaves it empty, which does not equal the
  // expected false.
  std::optional<bool> visible_before;
  shell::Config config;
  config.windows = description->windows;
  config.pages = description->pages;
  config.policy = description->policy;
  config.hooks.setup = [&](shell::Shell& shell) -> vostel::Result<void> {
    visible_before = *shell.is_visible("main");
    shell.post_reopen();
    return {};
  };
  config.hooks.run_event = [&](shell::Shell& shell, shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEvent::Kind::reopen:
        events.push_back("reopen");
        (void)shell.show("main");
        (void)shell.unminimise("main");
        (void)shell.focus("main");
        // Called after show(), since the record is expected to say the window is visible.
        mac_qa::reopened(shell, "main");
        // A status other than 0 shows that the code given here reaches both exit events and the
        // result of run().
        shell.exit(7);
        break;
      case shell::RunEvent::Kind::exit_requested:
        // An event without a code would be listed as -1 and fail the comparison of the event list.
        events.push_back("exit_requested " + std::to_string(event.code.value_or(-1)));
        break;
      case shell::RunEvent::Kind::exit:
        events.push_back("exit " + std::to_string(event.code.value_or(-1)));
        EXPECT_FALSE(shell.post([] {})) << "nothing should run after the loop";
        break;
    }
  };
  auto made = shell::make_shell(std::move(config));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)->run(), 7);
  EXPECT_EQ(visible_before, false);
  EXPECT_EQ(events, (std::vector<std::string>{"reopen", "exit_requested 7", "exit 7"}));
  const auto record = Json::parse(vostel::testing::read_file(qa / "reopen.json"));
  EXPECT_EQ(record["reopened"], true);
  EXPECT_EQ(record["visible"], true);
  EXPECT_TRUE(record["focused"].is_boolean());  // focus is asynchronous under X11 without a window manager
  // The refusal to post holds after run() has returned too, not just inside the exit event.
  EXPECT_FALSE((*made)->post([] {}));
}

}  // namespace
