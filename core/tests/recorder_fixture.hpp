#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vostel/udp_socket.hpp"
#include "vostel_recorder_core/divodovo.hpp"
#include "vostel_recorder_core/mdns_browser.hpp"
#include "vostel_testing/launcher_peer.hpp"
#include "vostel_testing/reaper_peer.hpp"
#include "vostel_testing/setlist_sender.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

// A recorder started against loopback peers, and the waits its tests need.
namespace vostel_recorder_core::testing {

using namespace std::chrono_literals;
using vostel::json::Json;
using vostel::testing::LauncherPeer;
using vostel::testing::ReaperPeer;
using vostel::testing::SetlistSender;
using vostel::testing::TempDir;

// A port that was free a moment ago: the recorder binds the title port itself.
inline std::uint16_t free_udp_port() {
  auto socket = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0));
  return socket->local_endpoint()->port();
}

using vostel::testing::eventually;

inline void close_and_wait(const Divodovo& recorder) {
  recorder.close();
  // The recorder's threads are never joined; the test waits for them to end before the process does, so
  // that none is torn down in the middle of its work. Names as Linux keeps them: 15 bytes.
  for (const char* name :
       {"vostel-recorder", "recorder-usb", "recorder-sample", "vostel-suite-pr", "vostel-mac-disc"}) {
    EXPECT_TRUE(eventually([name] { return vostel::testing::threads_named(name) == 0; }, 15s))
        << "the thread " << name << " did not end";
  }
}

// Holds the recorder thread in a test seam (`hook`), once each time the test arms it, until released (at the
// latest after 10 s or when the hold goes), so that a test can show what the handle does meanwhile.
class ThreadHold {
 public:
  ~ThreadHold() { release(); }
  std::function<void()> hook() {
    return [shared = shared_] {
      std::unique_lock held(shared->mutex);
      if (!std::exchange(shared->armed, false)) return;
      const std::uint64_t hold = ++shared->holds;
      shared->changed.notify_all();
      shared->changed.wait_for(held, 10s, [&] { return shared->releases >= hold; });
    };
  }
  // The next call of the hook holds.
  void arm() {
    std::lock_guard held(shared_->mutex);
    awaited_ = shared_->holds + 1;
    shared_->armed = true;
  }
  // True once the thread is held where the last arm asked.
  bool reached() {
    std::unique_lock held(shared_->mutex);
    return shared_->changed.wait_for(held, 5s, [&] { return shared_->holds >= awaited_; });
  }
  bool hold() {
    arm();
    return reached();
  }
  void release() {
    std::lock_guard held(shared_->mutex);
    shared_->armed = false;
    shared_->releases = shared_->holds;
    shared_->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::uint64_t holds = 0, releases = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::uint64_t awaited_ = 0;
};

// Nothing reaches further than loopback, and nothing takes a fixed port that parallel tests share.
inline RecorderOptions quiet_options() {
  RecorderOptions options;
  options.launcher.browser = nullptr;
  options.sample_port = 0;
  options.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", 9);
  return options;
}

// Plays the multicast DNS browser: hands out the services a test lists, one per call.
class ScriptedBrowser : public launcher::Browser {
 public:
  explicit ScriptedBrowser(std::deque<launcher::ResolvedService> services) : services_(std::move(services)) {}
  std::optional<launcher::ResolvedService> next(std::chrono::milliseconds) override {
    if (services_.empty()) return std::nullopt;
    auto service = services_.front();
    services_.pop_front();
    return service;
  }

 private:
  std::deque<launcher::ResolvedService> services_;
};

inline launcher::BrowserFactory scripted_browser(std::deque<launcher::ResolvedService> services) {
  return [services](std::string_view type) -> Result<std::unique_ptr<launcher::Browser>> {
    EXPECT_EQ(type, "_vostel-reaper._tcp.local.");
    return std::make_unique<ScriptedBrowser>(services);
  };
}

// Arranges a launcher peer whose identity answer `change` alters.
inline std::function<void(LauncherPeer&)> edit(std::function<void(Json&)> change) {
  return [change](LauncherPeer& peer) { peer.edit_answer(change); };
}

class RecorderTest : public ::testing::Test {
 protected:
  TempDir dir;
  ReaperPeer reaper;
  SetlistSender setlist;
  std::uint16_t title_port = free_udp_port();
  std::optional<Divodovo> recorder;

  RecorderOptions link() const {
    RecorderOptions settings = quiet_options();
    settings.link.port = reaper.port();
    settings.link.confirmation_limit = 1s;
    settings.link.alive_window = 600ms;
    settings.link.heartbeat_interval = 200ms;
    return settings;
  }

  void SetUp() override {
    // The band's profile comes from a folder of the test's own, never from this machine's setlist app.
    std::filesystem::create_directories(dir / "setlist");
    ::setenv("VOSTEL_SHOW_DATA", (dir / "setlist").c_str(), 1);
  }

  void start(RecorderOptions settings) {
    auto started = Divodovo::start(dir / "settings.json", title_port, settings);
    ASSERT_TRUE(started) << started.error();
    recorder = *started;
  }
  void start() { start(link()); }

  void TearDown() override {
    if (recorder) close_and_wait(*recorder);
  }

  Json state() const { return *recorder->api("state", Json::object()); }
  Result<Json> api(std::string_view path, Json body = Json::object()) const {
    return recorder->api(path, body);
  }

  bool state_becomes(const std::function<bool(const Json&)>& condition,
                     std::chrono::milliseconds timeout = 5s) {
    return eventually([&] { return condition(state()); }, timeout);
  }

  void follow_and_connect() {
    ASSERT_TRUE(api("enable", {{"enabled", true}}));
    ASSERT_TRUE(state_becomes([](const Json& s) { return s["connected"] == true; })) << state().dump();
  }
};

}  // namespace vostel_recorder_core::testing
