#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

  // Connected, in this record mode, to the mixer with a stick whose take REC/R_001.wav is selected; the
  // folder REC lists "[..]" first, so the take is row 2.
  void start_in(std::string_view mode) {
    vostel::testing::write_file(dir / "usb.json", R"({"mode":")" + std::string(mode) + R"(","host":""})");
    mixer.set_usb(X32Peer::usb_tree({"REC/R_001.wav"}), "REC");
    mixer.set_value("/-stat/tape/file", std::string("REC/R_001.wav"));
    start_connected();
  }

  X32Peer::Value tape_state() { return *mixer.value("/-stat/tape/state"); }

  // What a crash in the middle of a take leaves: the recorder's source changed and its journal open.
  void leave_an_interrupted_take() {
    mixer.set_value("/outputs/rec/01/src", std::int32_t{1});
    const std::string identity = "127.0.0.2:" + std::to_string(mixer.port()) + "|Podium|X32RACK|4.06";
    vostel::testing::write_file(
        dir / "usb-session.json",
        R"({"version":1,"identity":")" + identity +
            R"(","kind":"record","file":"REC/R_002.wav","groups":)"
            R"([{"values":[{"path":"/outputs/rec/01/src","before":{"Int":0},"after":{"Int":1}}],"done":false}],)"
            R"("guards":[]})");
  }

  // Following switched on; the handle passes it to the USB side with the answer, so the next song choice
  // finds the USB worker following.
  void follow_in_usb_mode() {
    ASSERT_TRUE(api("enable", {{"enabled", true}}));
    ASSERT_TRUE(state_becomes([](const Json& s) { return s["enabled"] == true; })) << state().dump();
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

// Transport commands written to the mixer since the `from`th datagram to its address, as their Int values.
inline std::vector<std::int32_t> transport_commands(const X32Peer& mixer, std::size_t from = 0) {
  std::vector<std::int32_t> commands;
  const auto received = mixer.received("/-stat/tape/state");
  for (std::size_t i = from; i < received.size(); ++i) {
    if (!received[i].message->args.empty())
      commands.push_back(std::get<std::int32_t>(received[i].message->args[0]));
  }
  return commands;
}

}  // namespace vostel_recorder_core::testing
