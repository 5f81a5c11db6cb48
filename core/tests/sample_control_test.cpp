#include "vostel_recorder_core/sample_control.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "recorder_fixture.hpp"
#include "vostel/lock.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/usb/controller.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_core::sample_control {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;
using vostel::net::Endpoint;
using vostel::net::UdpSocket;
using vostel::testing::TempDir;

// A sibling app on the same device.
class Sibling {
 public:
  // The receive timeout turns a missing answer into a failed receive after 2 s; without it a
  // silent service would hang the test.
  explicit Sibling(std::uint16_t port) : to_(*Endpoint::ipv4("127.0.0.1", port)) {
    (void)socket_.set_receive_timeout(2s);
  }
  void send(std::string_view bytes) { ASSERT_TRUE(socket_.send_to(bytes, to_)); }
  // Returns nullopt when nothing arrives in time. Only the bytes received are parsed, not the rest
  // of the zeroed buffer.
  std::optional<Json> reply() {
    std::array<char, 4096> buffer{};
    auto got = socket_.receive(buffer);
    if (!got) return std::nullopt;
    return Json::parse(std::string_view(buffer.data(), got->size));
  }
  // Silence comes back as a null Json rather than a test failure, so a caller has to check a
  // member of the result to notice it.
  Json ask(Json request) {
    send(request.dump());
    return reply().value_or(Json());
  }

 private:
  // Port 0 lets the system pick a free port, so siblings in parallel tests do not collide.
  UdpSocket socket_ = *UdpSocket::bind(*Endpoint::ipv4("127.0.0.1", 0));
  Endpoint to_;
};

// The default id is evaluated anew at each call. Two requests built without an id are thus
// distinct to the reply cache; pass an id to repeat or correct an earlier request.
Json request(std::string action, std::string id = *vostel::uuid::new_v4()) {
  return {{"protocol", "vostel-usb-sample-1"}, {"id", std::move(id)}, {"action", std::move(action)}};
}

// The worker takes nothing from its queue, so a handed-over request stays pending and visible.
class SampleControlTest : public ::testing::Test {
 protected:
  // Declared before the controller, so it is destroyed after the fixture has dropped its own
  // reference to the controller that works in this folder.
  TempDir dir;
  // The worker's thread may outlive the test: it shares what it waits on.
  std::shared_ptr<std::promise<void>> stop = std::make_shared<std::promise<void>>();
  std::shared_future<void> stopped = stop->get_future().share();
  std::shared_ptr<usb::Controller> controller;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const vostel::Wake> stop_link = *vostel::Wake::open_shared();
  std::uint16_t port = 0;

  void SetUp() override {
    auto started =
        usb::Controller::start(dir.path(), {}, [stopped = stopped](usb::WorkerArguments arguments) {
          {
            // The inner block gives the lock back before the wait below. Held across that wait, it
            // would block everyone else who needs the view until TearDown.
            auto held = vostel::lock(arguments.shared->view_mutex);
            arguments.shared->view.busy = false;
            arguments.shared->view.searching = false;
          }
          stopped.wait();
        });
    ASSERT_TRUE(started);
    controller = *started;
    // The worker clears busy on its own thread. Without this wait a test could still see the state
    // from before that write and take it for a request in progress.
    ASSERT_TRUE(testing::eventually([&] { return controller->state()["busy"] == false; }));
    // Asked for port 0, the service returns the port it really got, and the siblings send to that
    // one.
    auto bound = start(controller, closing, stop_link, 0);
    ASSERT_TRUE(bound) << bound.error();
    port = *bound;
  }
  // GoogleTest also runs this after a failed SetUp, so it relies only on members that are set
  // where they are declared.
  void TearDown() override {
    *closing = true;
    // Signalled after the flag is set, so that a thread woken by it finds closing already true.
    stop_link->signal();
    stop->set_value();
  }
};

TEST_F(SampleControlTest, AStatusReplyCarriesItsFifteenKeys) {
  Sibling app(port);
  const auto id = *vostel::uuid::new_v4();
  const Json reply = app.ask(request("status", id));
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(reply["protocol"], "vostel-usb-sample-1");
  const Json& value = reply["value"];
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  // The comparison is exact: a key that is added, dropped or moved fails it, so a change to the
  // reply has to be made here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "busy", "can_play", "connected", "error",
                                            "folder_navigation", "host", "mixer", "mounted", "playing",
                                            "producer_confirmation_required", "reference_file",
                                            "reference_playing", "sample_folder", "usb_state"}));
  EXPECT_EQ(value["sample_folder"], "VOSTEL-Samples");
  EXPECT_EQ(value["reference_file"], "BRQ_REFERENTIE_-20dBFS.wav");
  EXPECT_EQ(value["can_play"], false) << "no mixer connected";
  // Answering a status request counts as contact with a sibling; a source request does not, as a
  // later test shows.
  EXPECT_EQ(controller->state()["sample_link_active"], true);
}

TEST_F(SampleControlTest, RefusalsNameWhatIsWrong) {
  Sibling app(port);
  struct Case {
    std::string name;
    Json extra;
    std::string action;
    std::string error;
  };
  // request() supplies three members and each case adds its own. For source, five members (with
  // source and file) give the short refusal, while four give the one about the leader, whether the
  // fourth is an empty source or a file.
  const std::vector<Case> cases = {
      {"unknown member", {{"volume", 3}}, "status", "Ongeldige sampleopdracht"},
      {"play without a file", Json::object(), "play", "Sample ontbreekt"},
      {"five characters", {{"file", "BRQ_ABCDE.wav"}}, "play", "Kies een gekoppeld VOSTEL WAV-sample"},
      {"upper-case suffix", {{"file", "BRQ_ABC123.WAV"}}, "play", "Kies een gekoppeld VOSTEL WAV-sample"},
      {"another folder",
       {{"file", "BRQ_ABC123.wav"}, {"folder", "Samples"}},
       "play",
       "Ongeldige VOSTEL-samplemap"},
      {"stop without a sample", Json::object(), "stop",
       "Er speelt geen eigen USB-sample; andere USB-sessie niet gestopt"},
      {"source with a stray member",
       {{"source", Json::object()}, {"file", "x"}},
       "source",
       "Ongeldige samplekeuze"},
      {"source that is no choice",
       {{"source", Json::object()}},
       "source",
       "Ongeldige samplekeuze van de leider"},
      {"four members without source", {{"file", "x"}}, "source", "Ongeldige samplekeuze van de leider"},
      {"reference unconfirmed",
       {{"expected_mixer", Json::object()}},
       "reference",
       "Bevestig de referentietoon op dezelfde mixer"},
      {"reference confirmed as text",
       {{"confirm", "true"}, {"expected_mixer", Json::object()}},
       "reference",
       "Bevestig de referentietoon op dezelfde mixer"},
      {"unknown action", Json::object(), "rewind", "Onbekende sampleopdracht"},
  };
  for (const auto& c : cases) {
    // A new id for each case, otherwise the cache would repeat the first refusal for all of them.
    Json ask = request(c.action);
    for (const auto& [key, value] : c.extra.items()) ask[key] = value;
    const Json reply = app.ask(ask);
    EXPECT_EQ(reply["error"], c.error) << c.name;
    EXPECT_FALSE(reply.contains("value")) << c.name;
  }
  // The worker never clears busy again, so a single refused request that had slipped into the
  // queue would still show here.
  EXPECT_EQ(controller->state()["busy"], false) << "nothing was handed over";
  // Trailing spaces leave the JSON valid, so only the length of the datagram, over 1100 bytes, can
  // cause this refusal.
  app.send(request("status").dump() + std::string(1100, ' '));
  const Json too_long = app.reply().value_or(Json::object());
  EXPECT_EQ(too_long.value("error", ""), "Ongeldige sampleopdracht");
}

TEST_F(SampleControlTest, AHandedOverPlayIsAnsweredOnceAndRepeatedFromTheCache) {
  Sibling app(port);
  Json play = request("play");
  play["file"] = "BRQ_ABC123.wav";
  play["folder"] = "VOSTEL-Samples";
  const Json first = app.ask(play);
  ASSERT_TRUE(first.contains("value")) << first.dump();
  EXPECT_EQ(first["value"]["busy"], true);
  // With the first play still pending, a second handover would be refused as the next request is,
  // so an equal answer can only come from the cache.
  EXPECT_EQ(app.ask(play), first) << "the same id: the same answer, not a second request";
  // A new id gets past the cache and meets the pending play.
  Json other = request("play");
  other["file"] = "BRQ_ABC123.wav";
  EXPECT_EQ(app.ask(other)["error"], "Wacht op de vorige USB-opdracht");
}

// Silence is shown without waiting out the receive timeout: each ignored datagram is followed by a
// status request, and an answer to the former under another id would be read first and fail the
// comparison.
TEST_F(SampleControlTest, WhatIsNotForUsGetsNoAnswer) {
  Sibling app(port);
  const std::string good_id = *vostel::uuid::new_v4();
  for (const std::string& ignored : {
           // The explicit length 2 keeps the zero byte further down, where a plain literal would
           // end. In the last entry 64 arrays inside the object make 65 levels of nesting.
           std::string("not json"),
           Json{{"protocol", "vostel-usb-sample-2"}, {"id", good_id}, {"action", "status"}}.dump(),
           Json{{"protocol", "vostel-usb-sample-1"}, {"id", "abc"}, {"action", "status"}}.dump(),
           Json{{"protocol", "vostel-usb-sample-1"}, {"action", "status"}}.dump(),
           Json{{"protocol", "vostel-usb-sample-1"}, {"id", 7}, {"action", "status"}}.dump(),
           // Not one JSON text for the strict reader; another id, so that an answer would show.
           request("status").dump() + std::string("\0x", 2),
           "\xEF\xBB\xBF" + request("status").dump(),
           R"({"protocol":"vostel-usb-sample-1","id":")" + *vostel::uuid::new_v4() +
               R"(","action":"status","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
       }) {
    app.send(ignored);
    const Json reply = app.ask(request("status", good_id));
    EXPECT_EQ(reply["id"], good_id) << ignored;
  }
}

// The datagrams are assembled as text because a Json object cannot hold the same member twice.
TEST_F(SampleControlTest, ARepeatedMemberIsRefusedAndNothingIsDone) {
  Sibling app(port);
  const std::string choice =
      R"({"version":1,"scope":"band:vostel","leader":{"version":1,"leader":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
      R"("milliseconds":1700000000000,"counter":5,"choice":"0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b"},"revision":10,)"
      R"("route":"device","route":"usb","name":"Stick"})";
  struct Case {
    std::string name;
    std::string members;  // after protocol and id
    std::string error;
  };
  // A repeat at the top level gets the general refusal, one inside source the refusal about the
  // leader's choice. Both replies still carry the request's id.
  const Case cases[] = {
      {"action twice", R"("action":"stop","action":"play","file":"BRQ_ABC123.wav")",
       "Ongeldige sampleopdracht"},
      {"file twice", R"("action":"play","file":"BRQ_ABC123.wav","file":"BRQ_ABC123.wav")",
       "Ongeldige sampleopdracht"},
      {"protocol twice", R"("protocol":"vostel-usb-sample-1","action":"status")", "Ongeldige sampleopdracht"},
      {"route twice in the band's choice", R"("action":"source","source":)" + choice,
       "Ongeldige samplekeuze van de leider"},
  };
  for (const auto& c : cases) {
    const std::string id = *vostel::uuid::new_v4();
    app.send(R"({"protocol":"vostel-usb-sample-1","id":")" + id + "\"," + c.members + "}");
    const Json reply = app.reply().value_or(Json::object());
    EXPECT_EQ(reply.value("id", ""), id) << c.name;
    EXPECT_EQ(reply.value("error", ""), c.error) << c.name;
  }
  const Json state = controller->state();
  EXPECT_EQ(state["busy"], false) << "nothing was handed over";
  EXPECT_EQ(state["sample_source"], nullptr) << "no choice was stored";

  // The same choice with one route is stored.
  std::string one_route = choice;
  // Removes the first route, "device", so "usb" is the one left to be stored.
  one_route.erase(one_route.find(R"("route":"device",)"), std::string_view(R"("route":"device",)").size());
  Json source = request("source");
  source["source"] = Json::parse(one_route);
  // Storing a choice does not need the worker, which is blocked here: the new source is in the
  // state once the reply has arrived.
  EXPECT_TRUE(app.ask(source).contains("value"));
  EXPECT_EQ(controller->state()["sample_source"]["route"], "usb");
}

TEST_F(SampleControlTest, TheCacheForgetsAfter128Ids) {
  Sibling app(port);
  const std::string first = *vostel::uuid::new_v4();
  Json wrong = request("rewind", first);
  EXPECT_EQ(app.ask(wrong)["error"], "Onbekende sampleopdracht");
  // The cache looks at the id alone: a changed action under a known id still gets the old answer,
  // and refusals are remembered like any other.
  Json corrected = request("status", first);
  EXPECT_EQ(app.ask(corrected)["error"], "Onbekende sampleopdracht") << "still the cached answer";
  // With the first id these make 129, one more than the cache keeps, so the oldest is dropped.
  // Each ask waits for its reply before the next is sent.
  for (int i = 0; i < 128; ++i) app.ask(request("status"));
  EXPECT_TRUE(app.ask(corrected).contains("value")) << "forgotten, so carried out now";
}

TEST_F(SampleControlTest, ASourceRequestIsNoContact) {
  Sibling app(port);
  Json source = request("source");
  source["source"] = Json::object();
  // The empty source is refused, and ask returns with that refusal, so the state below is read
  // after the request was handled.
  app.ask(source);
  EXPECT_EQ(controller->state()["sample_link_active"], false);
}

TEST(SampleControlPort, ASecondRecorderCannotTakeThePort) {
  TempDir first_folder, second_folder;
  RecorderOptions options;
  options.launcher.browser = nullptr;
  // A real port number, since with 0 each recorder would get a port of its own. Folders and title
  // ports differ, which leaves the sample port as the only thing to clash over.
  options.sample_port = testing::free_udp_port();
  options.mixer.discovery_target = *Endpoint::ipv4("127.0.0.1", 9);
  auto first = Divodovo::start(first_folder / "settings.json", testing::free_udp_port(), options);
  ASSERT_TRUE(first) << first.error();
  auto second = Divodovo::start(second_folder / "settings.json", testing::free_udp_port(), options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Lokale USB-samplepoort is al in gebruik; sluit de andere Divodovo");
  testing::close_and_wait(*first);
}

TEST(SampleFileName, ExactlyTheBandsSampleNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Exactly six ASCII letters or digits stand between BRQ_ and .wav: five and seven are refused,
  // as are a hyphen and an accented letter, and prefix and suffix are case-sensitive.
  const Case cases[] = {{"BRQ_ABC123.wav", true},   {"BRQ_abcdef.wav", true},  {"BRQ_ABCDE.wav", false},
                        {"BRQ_ABC1234.wav", false}, {"BRQ_ABC123.WAV", false}, {"brq_ABC123.wav", false},
                        {"BRQ_ABC-12.wav", false},  {"BRQ_ABC12é.wav", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_file(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace vostel_recorder_core::sample_control
