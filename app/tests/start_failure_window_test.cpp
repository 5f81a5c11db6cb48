// The real app when its start fails: the status is not 0, standard error names the folder or file at fault,
// and with a display the same text waits in a dialog with the app's icon until someone closes it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "description/icon.hpp"
#include "shell/shell.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/full_disk.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x_window.hpp"

namespace {

using namespace std::chrono_literals;
using vostel::testing::AppProcess;
using vostel::testing::eventually;
namespace fs = std::filesystem;

constexpr std::string_view folder_missing = "Appopslag ontbreekt: ";
constexpr std::string_view lock_refused = "Appstart vergrendeld; controleer je appopslag: ";
constexpr std::string_view instance_silent =
    "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend: ";

// How one start ended.
struct Outcome {
  std::optional<int> status;
  std::string errors;
  bool dialog = false;    // a dialog with the failure's title was on screen
  bool waited = false;    // the process still ran while the dialog was up
  bool app_icon = false;  // the dialog carries the app's mark
  std::string wm_instance, wm_class;
};

class StartFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ready()) << "Xvfb did not start";
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    fs::create_directories(qa);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
  }

  // Everything the app finds lies in this test's folders. The self-check mode lets a start give up on a
  // silent instance after 300 ms instead of 12 s.
  std::map<std::string, std::string> variables(const fs::path& data, bool with_display) const {
    return {
        {"HOME", home.path().string()},
        {"DISPLAY", with_display ? xvfb.display() : ""},
        {"WAYLAND_DISPLAY", ""},
        {"VOSTEL_RECORDER_DATA", data.string()},
        {"VOSTEL_SHOW_DATA", (home / "setlist").string()},
        {"KORVANE_NATIVE_DATA", (home / "korvane").string()},
        {"VOSTEL_RECORDER_PORT", "0"},
        {"VOSTEL_QA_DIR", qa.string()},
        {"VOSTEL_QA_ENTRY_LIMIT_MS", "300"},
    };
  }

  // The failure dialog on screen; the one of this process when one is given.
  vostel::testing::XWindowState dialog(pid_t owner = 0) const {
    return vostel::testing::read_window(display, vostel_recorder_app_lib::shell::start_failure_title, owner);
  }

  // One start; with a display the test finds the dialog and closes it as the window manager's button would.
  Outcome start(const fs::path& data, bool with_display) {
    AppProcess app(variables(data, with_display), home / ("errors-" + std::to_string(++runs) + ".txt"));
    EXPECT_TRUE(app.started());
    Outcome outcome;
    if (with_display) {
      outcome.dialog = eventually([&] { return dialog().map_state == IsViewable; }, 30s, 20ms);
      if (outcome.dialog) {
        outcome.waited = !app.wait(0ms);
        outcome.app_icon = vostel::testing::read_icons(display, dialog().id) == app_icon();
        outcome.wm_instance = dialog().wm_instance;
        outcome.wm_class = dialog().wm_class;
        vostel::testing::send_close(display, dialog().id);
      }
    }
    outcome.status = app.wait(30s);
    outcome.errors = app.errors();
    return outcome;
  }

  // The mark at 32 x 32 as _NET_WM_ICON holds it.
  static std::vector<unsigned long> app_icon() {
    const auto rgba = vostel_recorder_app_lib::draw_mark(32);
    std::vector<unsigned long> icon = {32, 32};
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      icon.push_back((static_cast<unsigned long>(rgba[i + 3]) << 24) |
                     (static_cast<unsigned long>(rgba[i]) << 16) |
                     (static_cast<unsigned long>(rgba[i + 1]) << 8) | rgba[i + 2]);
    }
    return icon;
  }

  struct Case {
    std::string name;
    // Makes the data folder unusable; what it returns is held until the case is done.
    std::function<vostel::FileDescriptor(const fs::path& data)> prepare;
    std::function<std::string(const fs::path& data)> message;
    bool needs_display = false;  // fails only once the window shell runs
  };

  // Each case with the dialog and, where the failure comes before the shell, once more without a display:
  // then standard error alone says it and the process ends by itself.
  void check(const std::vector<Case>& cases, const std::function<fs::path(const std::string&)>& place) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path data = place(c.name);
      const vostel::FileDescriptor held = c.prepare(data);
      const std::string expected = c.message(data) + "\n";
      const Outcome shown = start(data, true);
      EXPECT_TRUE(shown.dialog);
      EXPECT_TRUE(shown.waited);
      EXPECT_TRUE(shown.app_icon);
      // A dock puts the dialog with the app, as it does the window.
      EXPECT_EQ(shown.wm_instance, window_class);
      EXPECT_EQ(shown.wm_class, window_class);
      EXPECT_EQ(shown.status, 101);
      EXPECT_EQ(shown.errors, expected);
      if (c.needs_display) continue;
      const Outcome unseen = start(data, false);
      EXPECT_EQ(unseen.status, 101);
      EXPECT_EQ(unseen.errors, expected);
    }
  }

  vostel::testing::Xvfb xvfb;
  vostel::testing::TempDir home;
  const std::string window_class = vostel::testing::desktop_entry_value(
      vostel::testing::read_file(VOSTEL_DESKTOP_ENTRY), "StartupWMClass");
  // Inside a self-check folder, so that the start may use the short wait.
  fs::path qa = home / "Documents/VOSTEL-build/qa/run";
  Display* display = nullptr;
  int runs = 0;
};

TEST_F(StartFailure, EachFailedStartSaysWhyWithThePlaceAndEndsWithAStatusOtherThanZero) {
  const std::string damaged = "{\"host\": \"127.0.0.1\", ";
  std::vector<Case> cases = {
      {"a file where the data folder belongs",
       [](const fs::path& data) {
         vostel::testing::write_file(data, "");
         return vostel::FileDescriptor();
       },
       [](const fs::path& data) { return std::string(folder_missing) + data.string(); }},
      {"a lock held by a live instance that does not answer",
       [](const fs::path& data) {
         fs::create_directories(data);
         vostel::FileDescriptor lock(
             ::open((data / "companion-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
         EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
         return lock;
       },
       [](const fs::path& data) {
         return std::string(instance_silent) + (data / "companion-instance.lock").string();
       }},
      {"a damaged settings file",
       [&damaged](const fs::path& data) {
         fs::create_directories(data);
         vostel::testing::write_file(data / "settings.json", damaged);
         return vostel::FileDescriptor();
       },
       [](const fs::path& data) {
         return std::string(vostel_recorder_app_lib::shell::start_failure_title) + ": " +
                std::string(vostel_recorder_core::settings_damaged) + ": " +
                (data / "settings.json").string();
       },
       true},
  };
  // Root writes into any folder whatever its mode; the mount test covers it there.
  if (::geteuid() != 0) {
    cases.push_back({"a read-only folder",
                     [](const fs::path& data) {
                       fs::create_directories(data);
                       fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
                       return vostel::FileDescriptor();
                     },
                     [](const fs::path& data) {
                       return std::string(lock_refused) + (data / "companion-instance.lock").string();
                     }});
  }
  check(cases, [&](const std::string& name) { return qa / name; });
  EXPECT_EQ(vostel::testing::read_file(qa / "a damaged settings file" / "settings.json"), damaged);
  EXPECT_FALSE(fs::exists(qa / "a damaged settings file" / "companion.json"));
  if (::geteuid() != 0) fs::permissions(qa / "a read-only folder", fs::perms::owner_all);
}

// A start that fails once the recorder runs (the endpoint file cannot be written where a folder stands)
// holds nothing while its dialog waits: no thread follows songs, both ports are free, and a second start
// with the same data folder meets the same cause at once instead of waiting for the lock and blaming it.
TEST_F(StartFailure, WhileItsDialogWaitsAFailedStartHoldsNothing) {
  const fs::path data = qa / "held";
  fs::create_directories(data / "companion.json");
  const std::string expected = std::string(vostel_recorder_app_lib::shell::start_failure_title) +
                               ": Appkoppeling niet opgeslagen: " + (data / "companion.json").string() + "\n";
  // A port that was free a moment ago: the app binds the title port itself.
  const std::uint16_t title_port =
      vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0))->local_endpoint()->port();
  auto shown = variables(data, true);
  shown["VOSTEL_RECORDER_PORT"] = std::to_string(title_port);

  AppProcess first(shown, home / "first.txt");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return dialog(first.pid()).map_state == IsViewable; }, 30s)) << first.errors();
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the dialog waits for OK";
  for (const std::uint16_t port : {title_port, vostel_recorder_core::sample_control::default_port}) {
    EXPECT_TRUE(vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", port))) << port;
  }
  // The recorder thread has the program's name, as the main thread and GTK's threads do: the title port shows
  // that one has ended.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& name : vostel::testing::thread_names(first.pid())) {
          if (name == "recorder-usb" || name == "recorder-sample" || name == "vostel-suite-pr") return false;
        }
        return true;
      },
      30s))
      << ::testing::PrintToString(vostel::testing::thread_names(first.pid()));

  // Without the self-check's short wait: a lock still held would cost the full 12 s and then be blamed.
  auto again = shown;
  again.erase("VOSTEL_QA_ENTRY_LIMIT_MS");
  AppProcess second(again, home / "second.txt");
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(eventually([&] { return dialog(second.pid()).map_state == IsViewable; }, 30s))
      << second.errors();
  vostel::testing::send_close(display, dialog(second.pid()).id);
  EXPECT_EQ(second.wait(30s), 101);
  EXPECT_EQ(second.errors(), expected);

  vostel::testing::send_close(display, dialog(first.pid()).id);
  EXPECT_EQ(first.wait(30s), 101);
  EXPECT_EQ(first.errors(), expected);
}

TEST_F(StartFailure, AReadOnlyMountOrFolderStopsTheStartAtTheLockEvenForRoot) {
  if (auto inside = vostel::testing::run_inside(
          "StartFailure.AReadOnlyMountOrFolderStopsTheStartAtTheLockEvenForRoot")) {
    if (!inside->ran) GTEST_SKIP() << inside->log;
    EXPECT_TRUE(inside->passed) << inside->log;
    return;
  }
  std::string why;
  // A data folder used before, on a disk that has since become read-only.
  const auto disk = vostel::testing::read_only_disk(&why, [](const fs::path& disk) {
    fs::create_directories(disk / "data");
    vostel::testing::write_file(disk / "data" / "companion-instance.lock", "");
    vostel::testing::write_file(disk / "data" / "settings.json",
                                R"({"host":"127.0.0.1","client":"c","next_seq":1})");
  });
  if (!disk) GTEST_SKIP() << why;
  const fs::path folder = qa / "read-only";
  fs::create_directories(folder);
  ASSERT_TRUE(vostel::testing::seal_folder(folder, &why)) << why;
  const auto lock_message = [](const fs::path& data) {
    return std::string(lock_refused) + (data / "companion-instance.lock").string();
  };
  const auto nothing = [](const fs::path&) { return vostel::FileDescriptor(); };
  check({{"a read-only mount", nothing, lock_message}, {"a read-only folder", nothing, lock_message}},
        [&](const std::string& name) { return name == "a read-only mount" ? *disk / "data" : folder; });
  vostel::testing::unseal_folder(folder);
}

}  // namespace
