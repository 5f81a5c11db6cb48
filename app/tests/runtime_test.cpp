// The runtime and the sibling callbacks in this process, with a real recorder and the real companion link
// on loopback. The process-wide cells are set once per process; each test starts and ends with them reset.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "recorder_fixture.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/cells.hpp"
#include "vostel/uuid.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/full_disk.hpp"
#include "vostel_testing/refused_random.hpp"
#include "vostel_testing/setlist_sender.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_recorder_app_lib {
namespace {

using namespace std::chrono_literals;
using vostel::testing::Environment;
using vostel::testing::eventually;
using vostel::testing::SiblingApp;
using vostel::testing::TempDir;
using vostel_recorder_core::Divodovo;
using Json = shell::Json;
namespace companion = vostel_network::companion;

// Nothing reaches further than loopback, and no fixed port is taken.
RuntimeOptions quiet_options() {
  RuntimeOptions options;
  options.recorder.launcher.browser = nullptr;
  options.recorder.sample_port = 0;
  options.recorder.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", 9);
  options.recorder.mixer.interface_broadcasts = std::vector<std::string>{"127.255.255.255"};
  return options;
}

// The recorder's threads are never joined: they must end before the process does.
void close_and_wait(const Divodovo& recorder) {
  recorder.close();
  for (const char* name :
       {"vostel-recorder", "recorder-usb", "recorder-sample", "vostel-suite-pr", "vostel-mac-disc"}) {
    EXPECT_TRUE(eventually([name] { return vostel::testing::threads_named(name) == 0; }, 15s)) << name;
  }
}

TEST(TitlePort, OnlyAWholeNumberUpTo65535Counts) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 17768}, {"", 17768},        {"abc", 17768},   {" 17000", 17768}, {"17000 ", 17768},
      {"170 00", 17768},     {"-1", 17768},      {"-0", 17768},    {"65536", 17768},  {"99999999999", 17768},
      {"+", 17768},          {"++1", 17768},     {"1+", 17768},    {"0x10", 17768},   {"١٢", 17768},
      {"+17768", 17768},     {"0017768", 17768}, {"65535", 65535}, {"0", 0},          {"+00042", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_port(c.value), c.port) << (c.value ? std::string(*c.value) : "(unset)");
  }
}

TEST(DataFolder, TheVariableWhenItIsUnicodeElseTheDefault) {
  Environment environment{{"HOME", "/home/band"}, {"VOSTEL_RECORDER_DATA", "/gig/data"}};
  EXPECT_EQ(data_folder(), std::filesystem::path("/gig/data"));
  environment.set("VOSTEL_RECORDER_DATA", "");
  EXPECT_EQ(data_folder(), std::filesystem::path(""));
  // The single instance still locks the raw folder; the recorder's files go to the default one.
  environment.set("VOSTEL_RECORDER_DATA", "/gig/\xff");
  EXPECT_EQ(data_folder(),
            std::filesystem::path("/home/band/Library/Application Support/nl.vostel.recorder"));
  environment.set("VOSTEL_RECORDER_DATA", std::nullopt);
  EXPECT_EQ(data_folder(),
            std::filesystem::path("/home/band/Library/Application Support/nl.vostel.recorder"));
  environment.set("HOME", std::nullopt);
  EXPECT_EQ(data_folder().error(), "Lokale appopslag niet beschikbaar");
}

// The failures that no test can cause for real (no socket, no thread, no wake left): a port, a socket, a
// thread or a wake is no place, so no file or folder is named for them.
TEST(FailureMessage, NamesNoPlaceForAPortASocketAThreadOrAWake) {
  const std::filesystem::path folder = "/gig/data";
  struct Case {
    StartStep step;
    std::string error;
  };
  const Case cases[] = {
      {StartStep::companion_server, "Appkoppeling kon niet starten"},
      {StartStep::companion_server, "Appkoppeling niet beschikbaar"},
      {StartStep::companion_server, "Apppoort ontbreekt"},
      {StartStep::recorder, vostel::system_message(EAGAIN)},
      {StartStep::recorder, vostel::system_message(EMFILE)},
      {StartStep::recorder, "USB-samplepoort ontbreekt"},
      {StartStep::recorder, "USB-sampleverbinding kon niet starten"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_message(c.step, c.error, folder), c.error);
  // The places that are: the folder the server could not make, its endpoint file, a folder the system
  // refused.
  EXPECT_EQ(failure_message(StartStep::companion_server, "Appopslag ontbreekt", folder),
            "Appopslag ontbreekt: /gig/data");
  EXPECT_EQ(failure_message(StartStep::recorder, vostel::system_message(EROFS), folder),
            vostel::system_message(EROFS) + ": /gig/data");
}

class RuntimeTest : public ::testing::Test {
 protected:
  TempDir home;
  std::filesystem::path data = home / "recorder";
  SiblingApp setlist{companion::App::setlist, home / "setlist"};
  Environment environment{{"HOME", home.path().string()},
                          {"VOSTEL_RECORDER_DATA", data.string()},
                          {"VOSTEL_SHOW_DATA", (home / "setlist").string()},
                          {"KORVANE_NATIVE_DATA", (home / "korvane").string()},
                          {"VOSTEL_RECORDER_PORT", "0"},
                          {"VOSTEL_BACKGROUND", std::nullopt}};

  void SetUp() override { cells::reset_for_tests(); }

  void TearDown() override { let_everything_end(); }

  void let_everything_end() {
    if (auto recorder = cells::recorder().get()) close_and_wait(*recorder);
    // The setlist app's start runs on a detached thread.
    EXPECT_TRUE(eventually([] { return vostel::testing::threads_named("recorder-setlis") == 0; }, 15s));
    cells::reset_for_tests();
  }
};

TEST_F(RuntimeTest, BeforeTheStartSiblingsAreTurnedAway) {
  cells::background_only() = true;
  EXPECT_EQ(on_query(companion::Query::recorder_mac_status()).error(), "Divodovo is afgesloten");
  EXPECT_EQ(on_wake().error(), "Divodovo sluit af");
  EXPECT_EQ(show_existing().error(), "Appvenster wordt nog gestart");
  EXPECT_FALSE(cells::background_only()) << "an open ends background-only mode even when it fails";
}

TEST_F(RuntimeTest, StartsOnceAndAnswersSiblingsOverTheCompanionLink) {
  environment.set("VOSTEL_BACKGROUND", "1");
  auto started = runtime(data, quiet_options());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(cells::background_only());
  const auto endpoint_file = data / "companion.json";
  struct stat info {};
  ASSERT_EQ(stat(endpoint_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string endpoint = vostel::testing::read_file(endpoint_file);

  // A second call starts nothing: the same server and the same recorder.
  auto again = runtime(data, quiet_options());
  ASSERT_TRUE(again);
  EXPECT_EQ(vostel::testing::read_file(endpoint_file), endpoint);
  (void)again->api("host", Json{{"host", "10.0.0.7"}});
  EXPECT_TRUE(eventually([&] { return (*started->api("state", Json::object()))["host"] == "10.0.0.7"; }));

  // The setlist app was made sure of once, on its own thread.
  ASSERT_TRUE(setlist.wait_for_calls(1, 10s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(setlist.calls().size(), 1u);
  EXPECT_EQ(setlist.calls()[0].call, SiblingApp::Call::wake);

  // Status and find answer only the state's host and launcher, through the real link as in this process.
  const Json state = *started->api("state", Json::object());
  const Json expected = {{"host", state["host"]}, {"launcher", state["launcher"]}};
  EXPECT_EQ(on_query(companion::Query::recorder_mac_status()), expected);
  auto asked = companion::query(companion::App::recorder, companion::Query::recorder_mac_status());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, expected);
  auto found = on_query(companion::Query::recorder_mac_find());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)["host"], "10.0.0.7");
  EXPECT_EQ((*found)["launcher"]["searching"], true);

  const struct {
    companion::Query query;
    std::string_view error;
  } refused[] = {
      {companion::Query::support(Json{{"op", "pending"}}), "Onbekende Divodovo-lezing"},
      {companion::Query::diagnostic_upload(Json::object()), "Onbekende Divodovo-lezing"},
  };
  for (const auto& c : refused) EXPECT_EQ(on_query(c.query).error(), c.error);
  // A diagnostics question gets this app's snapshot.
  auto own = on_query(companion::Query::diagnostics());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ((*own)["app"], "recorder");

  // A wake moves the last wake on and leaves background-only mode as it was.
  const auto before = **cells::last_wake().acquire();
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(
      companion::contact(companion::App::recorder, *companion::endpoint(companion::App::recorder), false));
  const auto after = **cells::last_wake().acquire();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
  EXPECT_TRUE(cells::background_only());

  // Once closed, the recorder refuses what the query hands it, and a wake is turned away.
  started->close();
  EXPECT_EQ(on_wake().error(), "Divodovo sluit af");
  EXPECT_EQ(on_query(companion::Query::recorder_mac_status()).error(), "Divodovo sluit af");
}

TEST_F(RuntimeTest, ADamagedSettingsFileStartsNothingAndStaysAsItWas) {
  std::filesystem::create_directories(data);
  vostel::testing::write_file(data / "settings.json", "{\"host\":");
  auto started = runtime(data, quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            std::string(vostel_recorder_core::settings_damaged) + ": " + (data / "settings.json").string());
  EXPECT_EQ(vostel::testing::read_file(data / "settings.json"), "{\"host\":");
  EXPECT_FALSE(std::filesystem::exists(data / "companion.json"));
  EXPECT_FALSE(cells::recorder().get());
}

// Each damaged file is named once, by its own name: the recorder's start reads more than its settings.
TEST_F(RuntimeTest, ADamagedFileIsNamedAsTheOneAtFault) {
  struct Case {
    std::string file;
    std::string content;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"settings.previous", "{", std::string(vostel_recorder_core::settings_previous_damaged)},
      {"sample-source.json", "{", "Samplekeuze"},
      {"usb.json", "{", "USB-bestand beschadigd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    vostel::testing::write_file(data / c.file, c.content);
    auto started = runtime(data, quiet_options());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.expected_start)) << started.error();
    const std::string path = (data / c.file).string();
    const auto first = started.error().find(path);
    EXPECT_NE(first, std::string::npos) << started.error();
    EXPECT_EQ(started.error().find(path, first + 1), std::string::npos) << started.error();
    EXPECT_EQ(started.error().find("settings.json"), std::string::npos) << started.error();
  }
}

// A sandbox that refuses the kernel's random source answers EPERM, a failing one EIO; both read like a
// refused folder in the system's bare words. The start names no place for them, first start or not.
TEST_F(RuntimeTest, ARefusedRandomSourceNamesNoFolder) {
  for (const int error : {EPERM, EIO}) {
    for (const bool first_start : {false, true}) {
      SCOPED_TRACE(std::to_string(error) + (first_start ? ", first start" : ", stored settings"));
      std::filesystem::remove_all(data);
      std::filesystem::create_directories(data);
      if (!first_start) {
        vostel::testing::write_file(
            data / "settings.json",
            R"({"host":"127.0.0.1","client":"5c1d9a3e-2f4b-4c8d-9e7a-0b1c2d3e4f50","next_seq":7})");
      }
      const std::string message = vostel::testing::with_random_source_refused(error, [this] {
        auto started = runtime(data, quiet_options());
        return started ? std::string("started") : started.error();
      });
      EXPECT_EQ(message,
                std::string(vostel::uuid::random_source_refused) + ": " + vostel::system_message(error));
      EXPECT_EQ(message.find(data.string()), std::string::npos) << message;
      EXPECT_FALSE(std::filesystem::exists(data / "companion.json"));
    }
  }
}

TEST_F(RuntimeTest, AFullDataFolderSaysSoAndLeavesNoTemporaryFile) {
  if (auto inside =
          vostel::testing::run_inside("RuntimeTest.AFullDataFolderSaysSoAndLeavesNoTemporaryFile")) {
    if (!inside->ran) GTEST_SKIP() << inside->log;
    EXPECT_TRUE(inside->passed) << inside->log;
    return;
  }
  std::string why;
  const auto disk = vostel::testing::full_disk(
      &why, [](const std::filesystem::path& disk) { std::filesystem::create_directory(disk / "recorder"); });
  if (!disk) GTEST_SKIP() << why;
  auto started = runtime(*disk / "recorder", quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "De schijf is vol: " + (*disk / "recorder").string());
  EXPECT_FALSE(std::filesystem::exists(*disk / "recorder" / "settings.tmp"));
  EXPECT_FALSE(std::filesystem::exists(*disk / "recorder" / "settings.json"));
  EXPECT_FALSE(cells::recorder().get());
}

TEST_F(RuntimeTest, AFailedStartLockIsReportedAndStartsNothing) {
  cells::start_lock().mark_failed();
  auto started = runtime(data, quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Divodovo start bezet");
  EXPECT_FALSE(cells::recorder().get());
  EXPECT_FALSE(std::filesystem::exists(data / "companion.json"));
}

TEST_F(RuntimeTest, AFailedLastWakeLockIsReportedWhileTheServerRuns) {
  cells::last_wake().mark_failed();
  auto started = runtime(data, quiet_options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Divodovo bezet");
  ASSERT_TRUE(cells::recorder().get());
  EXPECT_TRUE(std::filesystem::exists(data / "companion.json"));
  EXPECT_EQ(on_wake().error(), "Divodovo bezet");
  auto woken =
      companion::contact(companion::App::recorder, *companion::endpoint(companion::App::recorder), false);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error(), "Divodovo bezet");
}

// Only a place that is at fault is named: a port, a socket or a thread is no place, and naming the folder for
// them would send the band looking in the wrong place.
TEST_F(RuntimeTest, AFailedStartNamesAPlaceOnlyWhereThatPlaceIsAtFault) {
  auto taken = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(taken);
  const std::uint16_t taken_port = taken->local_endpoint()->port();
  struct Case {
    std::string name;
    std::function<void(RuntimeOptions&)> prepare;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"a folder where the endpoint file belongs",
       [&](RuntimeOptions&) { std::filesystem::create_directories(data / "companion.json"); },
       "Appkoppeling niet opgeslagen: " + (data / "companion.json").string()},
      {"the sample-control port taken",
       [&](RuntimeOptions& options) { options.recorder.sample_port = taken_port; },
       "Lokale USB-samplepoort is al in gebruik; sluit de andere Divodovo"},
      {"no thread left for the idle watchdog",
       [](RuntimeOptions& options) {
         options.watchdog.start = [](std::function<void()>) {
           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         };
       },
       "Inactiviteitsbewaking kon niet starten: " + vostel::system_message(EAGAIN)},
  };
  // Root writes into any folder whatever its mode.
  if (::geteuid() != 0) {
    cases.push_back({"a data folder nobody may write",
                     [&](RuntimeOptions&) {
                       std::filesystem::create_directories(data);
                       std::filesystem::permissions(
                           data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
                     },
                     "Geen toestemming voor deze map of dit bestand: " + data.string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::filesystem::exists(data)) std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(data);
    RuntimeOptions options = quiet_options();
    c.prepare(options);
    auto started = runtime(data, options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    stop_runtime();
    let_everything_end();
  }
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
}

// What a failed start had started is gone before its report waits: the siblings' link with its endpoint file,
// and both of the recorder's ports, so that the next start can take them at once.
TEST_F(RuntimeTest, StoppedAfterAFailedStartNothingHoldsThePortsOrTheLink) {
  const std::uint16_t title = vostel_recorder_core::testing::free_udp_port();
  environment.set("VOSTEL_RECORDER_PORT", std::to_string(title));
  RuntimeOptions options = quiet_options();
  options.recorder.sample_port = vostel_recorder_core::testing::free_udp_port();
  // Fails once the recorder and the server run.
  cells::last_wake().mark_failed();
  ASSERT_FALSE(runtime(data, options));
  const auto endpoint = companion::endpoint(companion::App::recorder);
  ASSERT_TRUE(endpoint) << endpoint.error();
  vostel::testing::SetlistSender setlist_sender;
  ASSERT_TRUE(eventually(
      [&] {
        setlist_sender.choose("S", 1, "Zoutelande", title);
        return setlist_sender.acknowledgement(200ms).has_value();
      },
      10s))
      << "the recorder thread holds the title port";

  stop_runtime();
  EXPECT_FALSE(cells::recorder().get()->available());
  EXPECT_FALSE(std::filesystem::exists(data / "companion.json"));
  EXPECT_FALSE(companion::contact(companion::App::recorder, *endpoint, false));
  for (const std::uint16_t port : {title, options.recorder.sample_port}) {
    EXPECT_TRUE(vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", port))) << port;
  }
}

// The watchdog against a recorder of its own, with a clock that the test sets.
class WatchdogTest : public ::testing::Test {
 protected:
  TempDir folder;

  void SetUp() override { cells::reset_for_tests(); }
  void TearDown() override { cells::reset_for_tests(); }

  std::shared_ptr<const Divodovo> start_recorder() {
    auto started = Divodovo::start(folder / "settings.json", 0, quiet_options().recorder);
    EXPECT_TRUE(started) << started.error();
    return std::make_shared<const Divodovo>(*started);
  }

  static WatchdogOptions at(cells::Clock::time_point now) {
    WatchdogOptions options;
    options.period = 2ms;
    options.now = [now] { return now; };
    return options;
  }
};

TEST_F(WatchdogTest, EndsABackgroundInstanceOnlyOnceItsLastWakeIsSixHoursOld) {
  const auto woke = cells::Clock::now();
  struct Case {
    bool background;
    std::optional<cells::Clock::duration> since_wake;
    bool closes;
  };
  const Case cases[] = {
      {true, 6h, true},
      {true, 7h, true},
      {true, 6h - 1s, false},
      {false, 7h, false},
      {true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "background " << c.background << ", since wake "
                 << (c.since_wake ? std::chrono::duration_cast<std::chrono::seconds>(*c.since_wake).count()
                                  : -1));
    auto recorder = start_recorder();
    cells::background_only() = c.background;
    **cells::last_wake().acquire() = c.since_wake ? std::optional(woke) : std::nullopt;
    std::thread watchdog(
        [&, options = at(woke + c.since_wake.value_or(8h))] { watch_idle(recorder, options); });
    if (c.closes) {
      EXPECT_TRUE(eventually([&] { return !recorder->available(); }, 5s));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(recorder->available());
    }
    // A closed recorder stops the watchdog at its next check.
    close_and_wait(*recorder);
    watchdog.join();
  }
}

TEST_F(WatchdogTest, StopsWhenTheRecorderIsGoneAndSkipsAFailedWakeLock) {
  const auto woke = cells::Clock::now();
  cells::background_only() = true;
  **cells::last_wake().acquire() = woke;
  cells::last_wake().mark_failed();
  auto recorder = start_recorder();
  const Divodovo kept = *recorder;
  std::thread watchdog(
      [&, options = at(woke + 7h), watched = std::weak_ptr(recorder)] { watch_idle(watched, options); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(kept.available()) << "a failed wake lock makes the check do nothing";
  recorder.reset();
  watchdog.join();
  close_and_wait(kept);
}

}  // namespace
}  // namespace vostel_recorder_app_lib
