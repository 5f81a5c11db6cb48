#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "recorder_fixture.hpp"
#include "vostel_testing/x32_peer.hpp"

// The recorder with its USB worker and a mixer on loopback that hears the worker's discovery broadcast.
namespace vostel_recorder_core::testing {

using vostel::testing::X32Peer;

class UsbRecorderTest : public RecorderTest {
 protected:
  X32Peer mixer{"127.0.0.2", 0, X32Peer::Broadcasts::heard};
  std::uint16_t sample_port = free_udp_port();

  RecorderOptions options() const {
    RecorderOptions o = link();
    o.mixer.port = mixer.port();
    // As on stage: the target reaches no mixer, the interface's own broadcast does.
    o.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", mixer.port());
    o.mixer.interface_broadcasts = std::vector<std::string>{"127.255.255.255"};
    o.sample_port = sample_port;
    return o;
  }

  void start_connected() {
    start(options());
    ASSERT_TRUE(usb_becomes([](const Json& usb) { return usb["connected"] == true && usb["busy"] == false; }))
        << state()["usb"].dump();
  }

  bool usb_becomes(const std::function<bool(const Json&)>& condition,
                   std::chrono::milliseconds timeout = 8s) {
    return state_becomes([&](const Json& s) { return condition(s["usb"]); }, timeout);
  }

  // Runs one `usb_` request to its end; the USB error it left.
  std::string run(std::string_view path, Json body = Json::object()) {
    auto queued = api(path, std::move(body));
    if (!queued) return "refused: " + queued.error();
    EXPECT_TRUE(usb_becomes([](const Json& usb) { return usb["busy"] == false; }, 15s)) << path;
    return state()["usb"]["error"];
  }
};

}  // namespace vostel_recorder_core::testing
