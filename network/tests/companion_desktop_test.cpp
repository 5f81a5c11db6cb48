// Starting a sibling through its desktop entry. The launcher runs in a process of its own, since the desktop
// library reads the environment's data folders once per process.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "vostel_network/companion.hpp"
#include "vostel_testing/child_process.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::testing::ChildProcess;
using vostel::testing::Environment;
using vostel::testing::TempDir;

const std::string sibling_program = VOSTEL_DESKTOP_SIBLING;

// A private desktop: entries only in its own XDG_DATA_HOME, HOME in a temporary folder, no session bus or
// display to reach, and none of the test markers, so that the launcher looks for installed apps.
struct Desktop {
  TempDir home;
  TempDir data;
  TempDir system_data;
  Environment environment{{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", data.path().string()},
                          {"XDG_DATA_DIRS", system_data.path().string()},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"XDG_RUNTIME_DIR", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"VOSTEL_SHOW_DATA", std::nullopt},
                          {"KORVANE_NATIVE_DATA", std::nullopt},
                          {"VOSTEL_RECORDER_DATA", std::nullopt},
                          {"VOSTEL_OXLI_DEV_ORIGIN", std::nullopt}};

  ~Desktop() {
    // The started sibling is no child of this process; it goes by the process id it wrote.
    std::ifstream started(started_file(App::setlist));
    pid_t pid = 0;
    if (started >> pid && pid > 0) ::kill(pid, SIGTERM);
  }

  void install(App app, bool with_action) {
    const std::string program = "\"" + sibling_program + "\" serve " + std::string(identifier(app));
    std::string text = "[Desktop Entry]\nType=Application\nName=VOSTEL " + std::string(display_name(app)) +
                       "\nExec=" + program + "\n";
    if (with_action) {
      text += "Actions=background;\n\n[Desktop Action background]\nName=In de achtergrond\nExec=" + program +
              " from-action --vostel-background\n";
    }
    std::filesystem::create_directories(data / "applications");
    vostel::testing::write_file(
        data / "applications" / ("nl.vostel." + std::string(identifier(app)) + ".desktop"), text);
  }

  std::filesystem::path started_file(App app) const {
    return home / "Library" / "Application Support" / ("nl.vostel." + std::string(identifier(app))) /
           "started";
  }

  // The arguments the started sibling was given, after its mode and app.
  std::vector<std::string> started_arguments(App app) const {
    std::istringstream lines(vostel::testing::read_file(started_file(app)));
    std::vector<std::string> arguments;
    std::string line;
    std::getline(lines, line);  // its process id
    while (std::getline(lines, line)) arguments.push_back(line);
    return arguments;
  }
};

std::vector<std::string> ensure_in_child(const std::vector<std::string>& apps) {
  std::vector<std::string> argv{sibling_program, "ensure"};
  argv.insert(argv.end(), apps.begin(), apps.end());
  ChildProcess launcher(argv);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // The launcher waits at most 10 s for a started app.
    auto line = launcher.line(30s);
    lines.push_back(line.value_or("(nothing)"));
  }
  EXPECT_EQ(launcher.wait(10s), 0);
  return lines;
}

TEST(CompanionDesktopEntry, StartsTheSiblingInBackgroundAndWaitsUntilItAnswers) {
  struct Case {
    bool with_action;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {true, {"from-action", "--vostel-background"}},
      {false, {"--vostel-background"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_action ? "through the background action" : "through the entry's own command");
    Desktop desktop;
    desktop.install(App::setlist, c.with_action);
    EXPECT_EQ(ensure_in_child({"setlist"}), std::vector<std::string>{"ready"});
    ASSERT_TRUE(std::filesystem::exists(desktop.started_file(App::setlist)));
    EXPECT_EQ(desktop.started_arguments(App::setlist), c.arguments);
    // Still running: it answers a wake on the companion link.
    auto found = endpoint(App::setlist);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(contact(App::setlist, *found, false));
  }
}

TEST(CompanionDesktopEntry, WithoutAnEntryTheRefusalNamesTheAppAndBacksOff) {
  Desktop desktop;
  desktop.install(App::setlist, true);
  EXPECT_EQ(ensure_in_child({"korvane", "korvane"}),
            (std::vector<std::string>{
                "error: VOSTEL Korvane: VOSTEL Korvane is niet geïnstalleerd op deze computer",
                "error: Korvane kon nog niet starten; probeer over enkele seconden opnieuw"}));
  EXPECT_FALSE(std::filesystem::exists(desktop.started_file(App::setlist)));
}

TEST(CompanionDesktopEntry, ATestEnvironmentStartsNoInstalledEntry) {
  Desktop desktop;
  desktop.install(App::setlist, true);
  TempDir data;
  desktop.environment.set("VOSTEL_RECORDER_DATA", data.path().string());
  EXPECT_EQ(
      ensure_in_child({"setlist"}),
      std::vector<std::string>{"error: VOSTEL Dovedovo: Testomgeving: gebruik een eigen appstart-fixture; er "
                               "wordt geen geïnstalleerde app gestart"});
  EXPECT_FALSE(std::filesystem::exists(desktop.started_file(App::setlist)));
}

// The process-wide launcher stays usable while the process exits: a thread still inside a call (here waiting
// for a started app that never answers) finishes it after the exit began.
TEST(CompanionLauncher, OutlivesACallThatIsStillRunningAtExit) {
  Desktop desktop;
  const std::string program = "\"" + sibling_program + "\" mute setlist";
  std::filesystem::create_directories(desktop.data / "applications");
  vostel::testing::write_file(
      desktop.data / "applications" / "nl.vostel.setlist.desktop",
      "[Desktop Entry]\nType=Application\nName=VOSTEL Dovedovo\nExec=" + program + "\n");
  const auto launched = desktop.started_file(App::setlist).parent_path() / "launched";
  ChildProcess process({sibling_program, "exit-during-ensure", "setlist"});
  ASSERT_TRUE(vostel::testing::eventually([&] { return std::filesystem::exists(launched); }, 20s))
      << "the call waits inside the launcher for the app it started";
  process.close_input();
  EXPECT_EQ(process.line(10s), "exiting");
  // The call gives up 10 s after the start; the exit waits for it.
  EXPECT_EQ(process.wait(40s), 0);
}

}  // namespace
}  // namespace vostel_network::companion
