#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "vostel/process.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"

namespace vostel_network::companion {
namespace {

using namespace std::chrono_literals;
using vostel::testing::SiblingApp;
using vostel::testing::TempDir;
namespace raw = vostel::testing::raw_companion;

// The padding that makes {"op":"answer","pad":"..."} exactly `size` bytes of compact JSON.
std::string support_input_of_size(std::size_t size) {
  const std::size_t around = Json{{"op", "answer"}, {"pad", ""}}.dump().size();
  return std::string(size - around, 'x');
}

TEST(CompanionServer, AnswersAStatusQuestionWithExactlyAppQueryAndValue) {
  SiblingApp recorder(App::recorder);
  recorder.set_answer(Json{{"host", "10.0.0.2"}, {"launcher", {{"configured", false}}}});
  auto outcome = raw::ask(recorder.port(), recorder.endpoint().key,
                          Json{{"app", "recorder"}, {"query", "recorder_mac_status"}});
  ASSERT_TRUE(outcome.reply) << outcome.error;
  EXPECT_EQ(*outcome.reply, (Json{{"app", "recorder"},
                                  {"query", "recorder_mac_status"},
                                  {"value", {{"host", "10.0.0.2"}, {"launcher", {{"configured", false}}}}}}));
  ASSERT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(recorder.calls()[0].query->kind(), Query::Kind::recorder_mac_status);
}

TEST(CompanionServer, WakeAndOpenAreAnsweredReadyAndCallbackFailuresAsErrors) {
  SiblingApp recorder(App::recorder);
  for (const char* request : {"wake", "open"}) {
    auto outcome = raw::ask(recorder.port(), recorder.endpoint().key, Json{{request, "recorder"}});
    ASSERT_TRUE(outcome.reply) << outcome.error;
    EXPECT_EQ(*outcome.reply, (Json{{"ready", "recorder"}}));
  }
  ASSERT_EQ(recorder.calls().size(), 2u);
  EXPECT_EQ(recorder.calls()[0].call, SiblingApp::Call::wake);
  EXPECT_EQ(recorder.calls()[1].call, SiblingApp::Call::open);

  recorder.set_wake(vostel::fail("Divodovo sluit af"));
  recorder.set_answer(vostel::fail("Divodovo is afgesloten"));
  const auto key = recorder.endpoint().key;
  auto woken = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  ASSERT_TRUE(woken.reply) << woken.error;
  EXPECT_EQ(*woken.reply, (Json{{"error", "Divodovo sluit af"}}));
  auto asked = raw::ask(recorder.port(), key, Json{{"app", "recorder"}, {"query", "diagnostics"}});
  ASSERT_TRUE(asked.reply) << asked.error;
  EXPECT_EQ(*asked.reply, (Json{{"error", "Divodovo is afgesloten"}}));
}

TEST(CompanionServer, ClosesWithoutAReplyOnEveryMalformedOrNotPermittedRequest) {
  SiblingApp recorder(App::recorder);
  const auto key = recorder.endpoint().key;
  const Json cases[] = {
      Json{{"wake", "setlist"}},
      Json{{"wake", "recorder"}, {"from", "setlist"}},
      Json{{"app", "recorder"}, {"query", "recorder_mac_status"}, {"from", "setlist"}},
      Json{{"app", "setlist"}, {"query", "recorder_mac_status"}},
      Json{{"query", "recorder_mac_status"}},
      Json{{"app", "recorder"}, {"query", "recorder_mac_lookup"}},
      Json{{"app", "recorder"}, {"query", {{"recorder_mac_status", nullptr}}}},
      Json{{"app", "recorder"}, {"query", {{"support", {{"input", {{"op", "answer"}}}}}}}},
      Json{{"app", "recorder"}, {"query", {{"diagnostic_upload", {{"diagnosis", {{"a", 1}}}}}}}},
      Json{{"open", 1}},
      Json{{"ready", "recorder"}},
      Json("wake"),
      Json::array({"wake", "recorder"}),
  };
  for (const Json& request : cases) {
    auto outcome = raw::ask(recorder.port(), key, request);
    EXPECT_TRUE(outcome.handshake) << request.dump();
    EXPECT_FALSE(outcome.reply) << request.dump() << " got " << outcome.reply->dump();
  }
  EXPECT_TRUE(recorder.calls().empty()) << "no callback ran for a refused request";
}

TEST(CompanionServer, TheSetlistAppTakesOnlyTheFiveSupportOperationsUpToFourKilobytes) {
  SiblingApp setlist(App::setlist);
  const auto key = setlist.endpoint().key;
  struct Case {
    Json input;
    bool answered;
  };
  const Case cases[] = {
      {Json{{"op", "answer"}, {"pad", support_input_of_size(4096)}}, true},
      {Json{{"op", "answer"}, {"pad", support_input_of_size(4097)}}, false},
      {Json{{"op", "send"}}, false},
      {Json{{"op", "remote_status"}}, true},
      {Json{{"op", 1}}, false},
      {Json("answer"), false},
  };
  for (const auto& c : cases) {
    const Json question = {{"support", {{"input", c.input}}}};
    auto outcome = raw::ask(setlist.port(), key, Json{{"app", "setlist"}, {"query", question}});
    EXPECT_EQ(outcome.reply.has_value(), c.answered) << c.input.dump().substr(0, 40);
  }
  // An extra member inside the question does not come back identically.
  auto extra =
      raw::ask(setlist.port(), key,
               Json::parse(R"({"app":"setlist","query":{"support":{"input":{"op":"answer"},"more":1}}})"));
  EXPECT_FALSE(extra.reply);
  // An upload passes only with a diagnosis that reads as a report.
  auto upload = raw::ask(setlist.port(), key,
                         Json::parse(R"({"app":"setlist","query":{"diagnostic_upload":{"diagnosis":{}}}})"));
  EXPECT_FALSE(upload.reply);
  auto report = raw::ask(setlist.port(), key, Json::parse(R"({"app":"setlist","query":{"diagnostic_upload":
    {"diagnosis":{"protocol":"vostel-diagnose-1","generated_at":3,"apps":[{"app":"recorder"}]}}}})"));
  EXPECT_TRUE(report.reply);
}

TEST(CompanionServer, AWrongKeyOrLabelFailsTheHandshakeAndTheServerCarriesOn) {
  SiblingApp recorder(App::recorder);
  auto key = recorder.endpoint().key;
  auto wrong = key;
  wrong[5] ^= 0x10;
  const Json wake = {{"wake", "recorder"}};
  auto bad_key = raw::ask(recorder.port(), wrong, wake);
  EXPECT_FALSE(bad_key.handshake);
  auto bad_label = raw::ask(recorder.port(), key, wake, "vostel-suite-companion-activation-label-2");
  EXPECT_FALSE(bad_label.handshake);
  EXPECT_TRUE(recorder.calls().empty());
  auto good = raw::ask(recorder.port(), key, wake);
  ASSERT_TRUE(good.reply) << good.error;
  EXPECT_EQ(*good.reply, (Json{{"ready", "recorder"}}));
}

// Inside the tests' private network namespace, a second address on lo can stand for another machine's
// connection; nothing leaves lo. Outside such a namespace the test does not touch the interfaces.
bool other_address_on_lo(const std::string& address) {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) names.emplace_back(entry->if_name);
    ::if_freenameindex(list);
  }
  if (names != std::vector<std::string>{"lo"}) return false;
  auto added = vostel::process::spawn({"ip", "addr", "replace", address + "/32", "dev", "lo"},
                                      vostel::process::Wait::until_exit);
  return added && *added == 0;
}

TEST(CompanionServer, AConnectionFromANonLoopbackAddressIsClosedWithoutAHandshake) {
  if (!other_address_on_lo("10.9.9.9")) GTEST_SKIP() << "needs the private network namespace of scripts/test";
  SiblingApp recorder(App::recorder);
  auto stranger = raw::connect(recorder.port(), "10.9.9.9");
  EXPECT_TRUE(raw::closed_within(stranger, 300ms));
  auto wire = wire::Wire::connect_domain(raw::connect(recorder.port(), "10.9.9.9"), recorder.endpoint().key,
                                         true, vostel::values::companion_activation_label);
  EXPECT_FALSE(wire);
  EXPECT_TRUE(recorder.calls().empty());
  auto local = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(local.reply) << local.error;
}

TEST(CompanionServer, AFifthConnectionClosesAtOnceWhileFourHandlersRun) {
  SiblingApp recorder(App::recorder);
  std::vector<vostel::FileDescriptor> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(raw::connect(recorder.port()));
  std::this_thread::sleep_for(150ms);  // the listener takes a connection within one 30 ms pause
  auto fifth = raw::connect(recorder.port());
  EXPECT_TRUE(raw::closed_within(fifth, 300ms));
  for (const auto& stream : silent) EXPECT_FALSE(raw::closed_within(stream, 0ms));
  // A silent client loses its slot at the handshake's deadline; then the next one is served.
  for (const auto& stream : silent) EXPECT_TRUE(raw::closed_within(stream, 2500ms));
  auto next = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(next.reply) << next.error;
}

TEST(CompanionServer, ClientsDrippingTheHandshakeLoseTheirSlotsWithinTheDeadline) {
  SiblingApp recorder(App::recorder);
  std::atomic<bool> done = false;
  std::vector<std::future<std::chrono::steady_clock::duration>> drippers;
  for (int i = 0; i < 4; ++i) {
    drippers.push_back(std::async(std::launch::async, [&] {
      auto stream = raw::connect(recorder.port());
      const auto started = std::chrono::steady_clock::now();
      const std::uint8_t header[] = {0x00, 0x30};
      for (std::size_t sent = 0; !done; ++sent) {
        const std::uint8_t byte = sent < 2 ? header[sent] : 0x42;
        if (::send(stream.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        if (raw::closed_within(stream, 400ms)) break;
      }
      return std::chrono::steady_clock::now() - started;
    }));
  }
  for (auto& dripper : drippers) {
    ASSERT_EQ(dripper.wait_for(4s), std::future_status::ready);
    EXPECT_LT(dripper.get(), 2600ms);
  }
  done = true;
  auto next = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(next.reply) << next.error;
}

TEST(CompanionServer, AFifthSlowQuestionWaitsForAFreeHandler) {
  SiblingApp recorder(App::recorder);
  const auto key = recorder.endpoint().key;
  recorder.hold();
  std::vector<std::future<raw::Outcome>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return raw::ask(recorder.port(), key, Json{{"app", "recorder"}, {"query", "diagnostics"}});
    }));
  }
  ASSERT_TRUE(recorder.wait_for_calls(4, 5s));
  auto refused = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  EXPECT_FALSE(refused.reply);
  recorder.release();
  for (auto& question : slow) EXPECT_TRUE(question.get().reply);
  auto served = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(served.reply) << served.error;
}

TEST(CompanionServer, TheEndpointFileIsPrivateEvenWhenAnOldOneWasNot) {
  TempDir dir;
  vostel::testing::write_file(dir / "companion.json",
                              "old content that is longer than the new one will be....");
  ASSERT_EQ(::chmod((dir / "companion.json").c_str(), 0644), 0);
  SiblingApp recorder(App::recorder, dir.path());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "companion.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto text = vostel::testing::read_file(dir / "companion.json");
  auto endpoint = Endpoint::from_text(text);
  ASSERT_TRUE(endpoint) << text;
  EXPECT_EQ(endpoint->port, recorder.port());
  EXPECT_EQ(endpoint->app, App::recorder);
  EXPECT_NE(text.back(), '\n');
}

TEST(CompanionServer, ADroppedServerRemovesOnlyAnEndpointFileWithItsOwnKey) {
  TempDir dir;
  {
    SiblingApp recorder(App::recorder, dir.path());
    EXPECT_TRUE(std::filesystem::exists(dir / "companion.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "companion.json"));
  {
    SiblingApp recorder(App::recorder, dir.path());
    // A newer instance rewrote the file.
    vostel::testing::write_file(dir / "companion.json", Endpoint{App::recorder, 9, {}}.to_text());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "companion.json"));
}

TEST(CompanionServer, StartFailuresNameTheirStep) {
  TempDir dir;
  vostel::testing::write_file(dir / "file", "");
  auto no_folder = Server::start_with_query(
      dir / "file" / "sub", App::recorder, [] { return vostel::Result<void>(); },
      [] { return vostel::Result<void>(); }, [](Query) { return vostel::Result<Json>(Json()); });
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Appopslag ontbreekt");
  std::filesystem::create_directory(dir / "taken");
  std::filesystem::create_directory(dir / "taken" / "companion.json");
  auto no_file = Server::start_with_query(
      dir / "taken", App::recorder, [] { return vostel::Result<void>(); },
      [] { return vostel::Result<void>(); }, [](Query) { return vostel::Result<Json>(Json()); });
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "Appkoppeling niet opgeslagen");
}

TEST(QueryAllowed, FollowsThePermissionTable) {
  struct Case {
    App app;
    Query query;
    bool allowed;
  };
  const Case cases[] = {
      {App::korvane, Query::diagnostics(), true},
      {App::recorder, Query::recorder_mac_status(), true},
      {App::recorder, Query::recorder_mac_find(), true},
      {App::setlist, Query::recorder_mac_status(), false},
      {App::korvane, Query::recorder_mac_find(), false},
      {App::setlist, Query::support(Json{{"op", "pending"}}), true},
      {App::recorder, Query::support(Json{{"op", "pending"}}), false},
      {App::setlist, Query::support(Json{{"op", "send"}}), false},
      {App::setlist, Query::support(Json{{"op", "answer"}, {"pad", support_input_of_size(4096)}}), true},
      {App::setlist, Query::support(Json{{"op", "answer"}, {"pad", support_input_of_size(4097)}}), false},
      {App::setlist, Query::diagnostic_upload(Json::object()), false},
      {App::setlist, Query::diagnostic_upload(Json::parse(R"({"protocol":"vostel-diagnose-1","generated_at":3,
        "apps":[{"app":"recorder"}]})")),
       true},
      {App::korvane, Query::diagnostic_upload(Json::parse(R"({"protocol":"vostel-diagnose-1","generated_at":3,
        "apps":[{"app":"recorder"}]})")),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_allowed(c.app, c.query), c.allowed)
        << identifier(c.app) << " " << c.query.to_json().dump().substr(0, 40);
  }
}

TEST(QueryJson, RoundTripsEveryQuestion) {
  const Query questions[] = {Query::recorder_mac_status(), Query::recorder_mac_find(), Query::diagnostics(),
                             Query::diagnostic_upload(Json{{"a", 1}}),
                             Query::support(Json{{"op", "answer"}})};
  for (const auto& question : questions) {
    auto read = Query::from_json(question.to_json());
    ASSERT_TRUE(read) << question.to_json().dump();
    EXPECT_EQ(read->to_json(), question.to_json());
  }
  EXPECT_EQ(Query::support(Json{{"op", "x"}}).to_json(), (Json{{"support", {{"input", {{"op", "x"}}}}}}));
  EXPECT_FALSE(Query::from_json(Json("support")));
  EXPECT_FALSE(Query::from_json(nullptr));
}

}  // namespace
}  // namespace vostel_network::companion
