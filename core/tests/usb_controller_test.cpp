/*
 * Checks what usb::Controller does by itself: reading its files at the start, reporting its state,
 * refusing requests in a fixed order and filling its queue. A StalledWorker stands in for the real
 * worker body and takes nothing from the queue, so counts and flags hold still while a test looks
 * at them. The start helper hands over that body and waits until its thread runs. Tests declare
 * the worker before the controller, so their controller pointer is destroyed first and the thread
 * is let go after it.
 */
#include <gtest/gtest.h>

#include <future>

#include "vostel/lock.hpp"
#include "vostel_recorder_core/usb/controller.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using vostel::testing::write_file;

const std::string stick_choice =
    R"({"version":1,"scope":"band:vostel","leader":{"version":1,"leader":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
    R"("milliseconds":1700000000000,"counter":5,"choice":"0b7e9f10-2c3d-4e5f-9a0b-1c2d3e4f5a6b"},"revision":10,)"
    R"("route":"usb","name":"Stick"})";

// A worker that takes nothing from its queue until the test lets it go, so the queue can be filled. Its
// thread may outlive the test, so everything it touches is shared with it.
class StalledWorker {
 public:
  // `first_step_done`: the start-up connection attempt has ended, as a real worker would let it.
  explicit StalledWorker(bool first_step_done) : first_step_done_(first_step_done) {}
  ~StalledWorker() { release(); }

  WorkerBody body() {
    // Flag and latches are captured by value, so the thread never refers to the StalledWorker
    // itself, which may be destroyed while the thread still runs.
    return [first_step_done = first_step_done_, latches = latches_](WorkerArguments arguments) {
      // Done before started is set, so a test that has waited finds both flags off and its first
      // request is not refused as busy.
      if (first_step_done) {
        auto held = vostel::lock(arguments.shared->view_mutex);
        arguments.shared->view.busy = false;
        arguments.shared->view.searching = false;
      }
      latches->started.set_value();
      latches->go.wait();
      arguments.shared->finished = true;
    };
  }
  void wait_started() { latches_->started_seen.wait(); }
  void release() {
    // The destructor calls release too, and setting a promise twice throws, so call_once lets only
    // the first call through.
    std::call_once(latches_->released, [this] { latches_->go_promise.set_value(); });
  }

 private:
  struct Latches {
    std::promise<void> started;
    // Made from the promise above it, so the order of these members matters: they are initialised
    // from top to bottom.
    std::shared_future<void> started_seen = started.get_future().share();
    std::promise<void> go_promise;
    std::shared_future<void> go = go_promise.get_future().share();
    std::once_flag released;
  };
  bool first_step_done_;
  std::shared_ptr<Latches> latches_ = std::make_shared<Latches>();
};

class ControllerTest : public ::testing::Test {
 protected:
  TempDir dir;

  std::shared_ptr<Controller> start(StalledWorker& worker) {
    auto controller = Controller::start(dir.path(), {}, worker.body());
    EXPECT_TRUE(controller) << controller.error();
    worker.wait_started();
    return *controller;
  }
};

TEST_F(ControllerTest, AFreshStateHasItsThirtySevenKeysAndStartValues) {
  StalledWorker worker(false);
  auto controller = start(worker);
  const Json state = controller->state();
  EXPECT_EQ(state.size(), 37u);
  EXPECT_EQ(state.begin().key(), "busy");
  EXPECT_EQ(state["follow_ended"], "");
  EXPECT_EQ(state["busy"], true);
  EXPECT_EQ(state["searching"], true);
  EXPECT_EQ(state["notice"], "");
  EXPECT_EQ(state["recovery"], false);
  EXPECT_TRUE(state["mixer"].is_null());
  EXPECT_EQ(state["files"], Json::array());
  EXPECT_EQ(state["mode"], "reaper");
  EXPECT_EQ(state["sample_link_active"], false);
  EXPECT_TRUE(state["sample_source"].is_null());
  EXPECT_FALSE(controller->active()) << "looking for the mixer alone is not activity";
}

TEST_F(ControllerTest, RequestsAreRefusedInTheirOrder) {
  // Written before the start, so that the choice is already in force at the first request.
  write_file(dir / "sample-source.json", stick_choice);
  StalledWorker worker(false);
  auto controller = start(worker);
  struct Case {
    std::string name;
    std::string error;
  };
  // The start-up attempt is pending in each row, yet an unknown name is reported first, then the
  // blocked recording, and only then the wait. Names are case-sensitive, so usb_Record is unknown.
  const Case cases[] = {
      {"usb_Record", "Onbekende USB-opdracht"},
      {"usb_", "Onbekende USB-opdracht"},
      {"usb_record", "USB opnemen uit: de leider gebruikt de USB-stick voor samples."},
      {"usb_stop", "Wacht op de vorige USB-opdracht"},  // the start-up attempt is still pending
  };
  for (const auto& c : cases) {
    auto refused = controller->request(c.name, Json::object());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  const Json state = controller->state();
  EXPECT_EQ(state["sample_usb_reserved"], true);
  EXPECT_EQ(state["record_blocked_reason"], "USB opnemen uit: de leider gebruikt de USB-stick voor samples.");
  controller->closing() = true;
  // Closing is checked before the name, so even an unknown command gets this message.
  EXPECT_EQ(controller->request("anything", Json::object()).error(), "Divodovo sluit af");
}

TEST_F(ControllerTest, OneRequestAtATimeAndAFullQueueIsReported) {
  StalledWorker worker(true);
  auto controller = start(worker);
  ASSERT_TRUE(controller->request("usb_files", Json::object()));
  EXPECT_EQ(controller->state()["busy"], true);
  EXPECT_TRUE(controller->active());
  EXPECT_EQ(controller->request("usb_stop", Json::object()).error(), "Wacht op de vorige USB-opdracht");

  controller->follow() = true;
  const Song song{"vostel-recorder-1", "S", 1, "t", 1, 0};
  // The queue holds 32 actions. The request above took one place and these 31 songs fill the rest
  // without an error, so the Follow action after them finds no room; that ends following and
  // leaves a message in the state.
  for (int i = 0; i < 31; ++i)
    controller->enqueue(Action{Action::Song{song, std::chrono::steady_clock::now()}});
  EXPECT_TRUE(controller->follow());
  EXPECT_EQ(controller->state()["error"], "");
  controller->enqueue(Action{Action::Follow{true}});
  EXPECT_FALSE(controller->follow());
  EXPECT_EQ(controller->state()["error"],
            "USB-verwerking loopt achter; kies het nummer opnieuw wanneer Divodovo klaar is");
  // Said where the next request, which clears the error line, leaves it.
  EXPECT_EQ(controller->state()["follow_ended"], "de USB-verwerking liep achter");
}

TEST_F(ControllerTest, ARequestThatCannotBeQueuedLeavesBusyOff) {
  StalledWorker worker(true);
  auto controller = start(worker);
  const Song song{"vostel-recorder-1", "S", 1, "t", 1, 0};
  for (int i = 0; i < 32; ++i)
    controller->enqueue(Action{Action::Song{song, std::chrono::steady_clock::now()}});
  EXPECT_EQ(controller->request("usb_files", Json::object()).error(),
            "USB-opdracht kon niet worden ingepland");
  // No worker will ever finish a request that was not queued, so busy left on would make later
  // requests wait for nothing.
  EXPECT_EQ(controller->state()["busy"], false);
}

TEST_F(ControllerTest, DamagedFilesStopTheStartAndStayAsTheyAre) {
  struct Case {
    std::string name;
    std::string usb, sample_source, session;  // empty: no file
    std::string error;
  };
  const std::string damaged = "{\"mode\":";
  // In the first row all three files are damaged and usb.json is named, so it is reported before
  // the others. The second holds 4194305 spaces, one byte over the limit; that is not valid JSON
  // either, so the size message shows that the size is checked before the text is parsed. In the
  // last only the session file is damaged, and its path is named.
  const std::vector<Case> cases = {
      {"usb.json first", damaged, damaged, damaged,
       "USB-bestand beschadigd: " + (dir / "usb.json").string() + ". Bewaar dit voor herstel"},
      {"usb.json over 4 MiB", std::string(4 * 1024 * 1024 + 1, ' '), damaged, damaged,
       "USB-bestand groter dan 4 MiB; bestand en opnames zijn behouden voor herstel"},
      {"session last", "", "", damaged,
       "USB-bestand beschadigd: " + (dir / "usb-session.json").string() + ". Bewaar dit voor herstel"},
  };
  for (const auto& c : cases) {
    // The rows share one folder, so the files of the row before have to go; removing an absent
    // file is no error.
    std::filesystem::remove(dir / "usb.json");
    std::filesystem::remove(dir / "sample-source.json");
    std::filesystem::remove(dir / "usb-session.json");
    if (!c.usb.empty()) write_file(dir / "usb.json", c.usb);
    if (!c.sample_source.empty()) write_file(dir / "sample-source.json", c.sample_source);
    if (!c.session.empty()) write_file(dir / "usb-session.json", c.session);
    // Should a start wrongly succeed, its worker searches loopback only.
    auto controller =
        Controller::start(dir.path(), MixerNetwork{9, *vostel::net::Endpoint::ipv4("127.0.0.1", 9), {}});
    ASSERT_FALSE(controller) << c.name;
    EXPECT_EQ(controller.error(), c.error) << c.name;
    if (!c.usb.empty()) {
      EXPECT_EQ(read_file(dir / "usb.json"), c.usb) << c.name;
    }
    if (!c.session.empty()) {
      EXPECT_EQ(read_file(dir / "usb-session.json"), c.session) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "usb.tmp")) << c.name;
  }
}

TEST_F(ControllerTest, AJournalOnDiskWaitsForRecovery) {
  write_file(
      dir / "usb-session.json",
      R"({"version":1,"identity":"127.0.0.2:10023|Podium|X32RACK|4.06","kind":"record","file":"R_1.wav",)"
      R"("groups":[],"guards":[]})");
  StalledWorker worker(true);
  auto controller = start(worker);
  // The worker has taken no action from the queue, so recovery and the notice follow from the
  // journal found at the start.
  const Json state = controller->state();
  EXPECT_EQ(state["recovery"], true);
  EXPECT_EQ(
      state["notice"],
      "Een eerdere USB-sessie is onderbroken. Verbind met dezelfde mixer en kies Herstel USB-instellingen.");
}

TEST_F(ControllerTest, TheLeadersChoiceIsCheckedAndKept) {
  StalledWorker worker(true);
  auto controller = start(worker);
  EXPECT_EQ(controller->set_sample_source("usb").error(), "Ongeldige samplekeuze van de leider");
  // Neither a bare string nor an empty object is a complete choice, and neither may leave a file
  // behind.
  EXPECT_EQ(controller->set_sample_source(Json::object()).error(), "Ongeldige samplekeuze van de leider");
  EXPECT_FALSE(std::filesystem::exists(dir / "sample-source.json"));
  auto stored = controller->set_sample_source(Json::parse(stick_choice));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(*stored);
  // The choice blocks recording at once, although the worker is stalled, so it does not depend on
  // the queue. With busy off, the refusal can only come from the choice.
  EXPECT_EQ(controller->request("usb_record", Json::object()).error(),
            "USB opnemen uit: de leider gebruikt de USB-stick voor samples.");
  controller->sample_contact();
  EXPECT_EQ(controller->state()["sample_link_active"], true);
}

}  // namespace
}  // namespace vostel_recorder_core::usb
