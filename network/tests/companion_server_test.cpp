#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

#include "../src/companion/seams.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/process.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/full_disk.hpp"
#include "vostel_testing/special_files.hpp"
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
  // The frame around an empty pad, {"op":"answer","pad":""}, is 24 bytes, so size 4096 gives 4072
  // times 'x'. An 'x' needs no escaping and counts as one byte. The size must be at least 24, as
  // the unsigned subtraction would wrap below that.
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
  // The callback receives a parsed Query, not the JSON that came over the wire.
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

  // From here the callbacks fail. Their text reaches the client as an "error" reply on a
  // connection that proved its key, unlike a refused request, which gets no reply.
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
  // The cases cover another app's name, an extra "from", a missing app, an unknown question, a
  // plain question sent as an object, questions this app may not answer, a value of the wrong
  // type, a reply used as a request, and requests that are not objects.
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
    // The handshake has to succeed, or the missing reply would say something about the key instead
    // of the request.
    EXPECT_TRUE(outcome.handshake) << request.dump();
    // The streamed text is evaluated when the check fails, which is exactly when a reply exists,
    // so the dereference holds.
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
  // The limit counts the whole input, "op" and "pad" together, and includes its last byte: 4096
  // passes and 4097 does not. The other rows vary the operation's name and the input's shape.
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
  // One flipped bit leaves the key's length right, so the handshake fails on the value alone.
  wrong[5] ^= 0x10;
  const Json wake = {{"wake", "recorder"}};
  auto bad_key = raw::ask(recorder.port(), wrong, wake);
  EXPECT_FALSE(bad_key.handshake);
  // The key is right here and the label is not, which shows that the two are checked together.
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
  // With "lo" as the sole interface the list equals {"lo"} and the address may be added. A machine
  // with, say, "eth0" beside it returns false before the ip command runs.
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    // The list ends at an entry with index 0. The names are copied out because the list is freed
    // right after.
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) names.emplace_back(entry->if_name);
    ::if_freenameindex(list);
  }
  if (names != std::vector<std::string>{"lo"}) return false;
  // "replace" also succeeds when the address is already there, so a repeated run in the same
  // namespace works. The /32 covers this one address.
  auto added = vostel::process::spawn({"ip", "addr", "replace", address + "/32", "dev", "lo"},
                                      vostel::process::Wait::until_exit);
  return added && *added == 0;
}

TEST(CompanionServer, AConnectionFromANonLoopbackAddressIsClosedWithoutAHandshake) {
  if (!other_address_on_lo("10.9.9.9")) GTEST_SKIP() << "needs the private network namespace of scripts/test";
  SiblingApp recorder(App::recorder);
  auto stranger = raw::connect(recorder.port(), "10.9.9.9");
  EXPECT_TRUE(raw::closed_within(stranger, 300ms));
  // A second try with the right key and label still gets no handshake, so knowing the key does not
  // help a connection from this address.
  auto wire = wire::Wire::connect_domain(raw::connect(recorder.port(), "10.9.9.9"), recorder.endpoint().key,
                                         true, vostel::values::companion_activation_label);
  EXPECT_FALSE(wire);
  EXPECT_TRUE(recorder.calls().empty());
  // The same key over loopback is answered, which leaves the address as the reason for the two
  // refusals.
  auto local = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(local.reply) << local.error;
}

TEST(CompanionServer, SilentConnectionsHoldNoAnsweringSlotAndCloseAtTheHandshakeDeadline) {
  SiblingApp recorder(App::recorder, std::nullopt, {.handshake = 300ms});
  std::vector<vostel::FileDescriptor> silent;
  // Eight silent connections are twice the four slow questions that fill the handlers in
  // AFifthSlowQuestionWaitsForAFreeHandler. If silence took up a handler, the wake below would
  // find none.
  for (int i = 0; i < 8; ++i) silent.push_back(raw::connect(recorder.port()));
  auto asked = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(asked.reply) << asked.error;
  // The wait is generous beside the 300 ms limit, so a slow machine does not fail the test.
  for (const auto& stream : silent) EXPECT_TRUE(raw::closed_within(stream, 10s));
}

// Proves the key, then sends a request frame one byte per pause; how long until the server closed it.
std::chrono::steady_clock::duration drip_a_request(std::uint16_t port, const wire::Key& key,
                                                   std::chrono::milliseconds pause) {
  auto stream = raw::connect(port);
  // The wire takes ownership of the stream, so a duplicate descriptor is made first. It refers to
  // the same socket and lets bytes go out one at a time, past the wire's own framing.
  vostel::FileDescriptor raw_side(::fcntl(stream.get(), F_DUPFD_CLOEXEC, 0));
  auto wire =
      wire::Wire::connect_domain(std::move(stream), key, true, vostel::values::companion_activation_label);
  if (!wire) throw std::runtime_error("drip: " + wire.error());
  const auto proven = std::chrono::steady_clock::now();
  const std::uint8_t header[] = {0x00, 0x40};
  // The 20 s cap ends the loop when the server does not cut the connection. The time returned is
  // then above the caller's 10 s bound and the test fails instead of hanging.
  for (std::size_t sent = 0; std::chrono::steady_clock::now() - proven < 20s; ++sent) {
    const std::uint8_t byte = sent < 2 ? header[sent] : 0x42;
    // MSG_NOSIGNAL makes a send on a closed connection return an error. Without it SIGPIPE could
    // end the whole test process.
    if (::send(raw_side.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
    // Doubles as the pause between two bytes, and notices a close during it without waiting for
    // the next send.
    if (raw::closed_within(raw_side, pause)) break;
  }
  return std::chrono::steady_clock::now() - proven;
}

TEST(CompanionServer, ARequestDrippedAfterTheHandshakeIsCutAtItsOverallDeadline) {
  // Each byte comes well within the request's limit; the request as a whole does not.
  SiblingApp recorder(App::recorder, std::nullopt, {.request = 600ms});
  const auto key = recorder.endpoint().key;
  std::vector<std::future<std::chrono::steady_clock::duration>> drippers;
  // At 200 ms between bytes a limit that started again with each byte would not run out at 600 ms.
  // The clock therefore has to cover the request as a whole.
  for (int i = 0; i < 4; ++i) {
    drippers.push_back(
        std::async(std::launch::async, [&] { return drip_a_request(recorder.port(), key, 200ms); }));
  }
  // Meanwhile a sibling's request finds a free slot.
  auto asked = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(asked.reply) << asked.error;
  for (auto& dripper : drippers) EXPECT_LT(dripper.get(), 10s);
  // The one call is the sibling's wake; no dripped request reached a callback.
  EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST(CompanionServer, AFloodOfKeylessLocalConnectionsLeavesTheLinkToSiblings) {
  SiblingApp recorder(App::recorder);
  // The query function below takes no port or key. It finds the server through the endpoint file
  // in this data folder.
  vostel::testing::Environment environment{{"VOSTEL_RECORDER_DATA", recorder.data_dir().string()}};
  raw::Flood flood(recorder.port(), 16, 4, 1500ms);
  // The tries start once the flood has made 20 connections, so they are measured under load and
  // not before it.
  ASSERT_TRUE(vostel::testing::eventually([&] { return flood.connections() >= 20; }, 10s));
  constexpr int tries = 40;
  int answered = 0;
  std::string last_error;
  for (int i = 0; i < tries; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = query(App::recorder, Query::recorder_mac_status());
    if (!answer) last_error = answer.error();
    // An answer that takes three seconds or longer counts as a miss, even though it arrived.
    if (answer && std::chrono::steady_clock::now() - started < 3s) ++answered;
  }
  // 40 * 95 / 100 is 38, so two of the forty tries may fail or come late.
  EXPECT_GE(answered, tries * 95 / 100) << last_error << "; flood made " << flood.connections();
}

TEST(CompanionServer, AtThePendingCapTheOldestKeylessConnectionGoesAndOneThatProvedTheKeyStays) {
  // Limits far beyond the test: only the cap closes a connection here.
  SiblingApp recorder(App::recorder, std::nullopt, {.handshake = 60s, .request = 60s, .pending = 3});
  const auto key = recorder.endpoint().key;
  const Json wake = {{"wake", "recorder"}};
  auto proven = wire::Wire::connect_domain(raw::connect(recorder.port()), key, true,
                                           vostel::values::companion_activation_label);
  ASSERT_TRUE(proven) << proven.error();
  // Two places beside the proven one; each of the three keyless ones after them takes the place of the
  // oldest keyless one.
  std::vector<vostel::FileDescriptor> keyless;
  // With a cap of 3 and the proven connection in one place, 0 and 1 fill the rest. Then 2 pushes
  // out 0, 3 pushes out 1 and 4 pushes out 2, which leaves 3 and 4 open.
  for (int i = 0; i < 5; ++i) keyless.push_back(raw::connect(recorder.port()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(raw::closed_within(keyless[i], 10s)) << "keyless connection " << i;
  // The proven connection is the oldest of them and has sent no request yet. Were age the sole
  // measure, it would have gone first.
  ASSERT_TRUE(proven->send(wake));
  auto reply = proven->read();
  EXPECT_TRUE(reply) << "the proven connection went: " << reply.error();
  for (int i = 3; i < 5; ++i) {
    // The surviving connections can still prove the key and be served, so they were left usable
    // and not merely open.
    auto outcome = raw::ask_on(std::move(keyless[i]), key, wake);
    EXPECT_TRUE(outcome.reply) << "keyless connection " << i << ": " << outcome.error;
  }
}

// The threads of this process, by their task id.
std::set<std::string> tasks() {
  // A set keeps the ids sorted, which the set_difference in the idle test below relies on.
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    found.insert(entry.path().filename());
  }
  return found;
}

// Reads how often a thread gave up the processor of its own accord, as it does when it blocks. The
// result is -1 when the status cannot be read, for instance because the thread has ended.
long voluntary_switches(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The match is on the start of the line, which keeps out the "nonvoluntary_ctxt_switches:"
    // line. stol skips the white space after the colon.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST(CompanionServer, AnIdleListenerSleepsAndStoppingTheServerEndsItAtOnce) {
  const auto before = tasks();
  // Compares with the threads that ran before the server existed, so those of the test program
  // itself do not count.
  const auto started_since = [&] {
    std::vector<std::string> started;
    std::ranges::set_difference(tasks(), before, std::back_inserter(started));
    return started;
  };
  // Held in an optional so that the test can destroy the server at a moment of its choosing and
  // watch what happens.
  std::optional<SiblingApp> recorder(std::in_place, App::recorder);
  const auto started = started_since();
  ASSERT_EQ(started.size(), 1u) << "the listener is the server's only thread while nothing is asked";
  const std::string listener = started.front();
  auto asked = raw::ask(recorder->port(), recorder->endpoint().key, Json{{"wake", "recorder"}});
  ASSERT_TRUE(asked.reply) << asked.error;
  // The listener and the handler that answered, which now waits for the next request.
  const auto threads = started_since();
  ASSERT_EQ(threads.size(), 2u);
  std::vector<long> first;
  for (const auto& task : threads) first.push_back(voluntary_switches(task));
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const long woken = voluntary_switches(threads[i]) - first[i];
    // Two wake-ups a second leave room for chance. A loop that polled each 100 ms would show about
    // ten and fail.
    EXPECT_LE(woken, 2) << (threads[i] == listener ? "the idle listener" : "an idle handler") << " woke "
                        << woken << " times in a second";
  }

  // A connection still proving nothing goes with the server.
  auto silent = raw::connect(recorder->port());
  // The reset runs under a time limit, so a stop that hangs is reported as false.
  bool stopped = vostel::testing::returns_within(
      5s, [&] { recorder.reset(); }, [] {});
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(raw::closed_within(silent, 1s));
  // A thread's entry under /proc/self/task goes when the thread has ended. That can lag slightly
  // behind the reset, hence the repeated check.
  EXPECT_TRUE(
      vostel::testing::eventually([&] { return !std::filesystem::exists("/proc/self/task/" + listener); }));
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
      // Unlike drip_a_request, this drips before the key is proven, so the handshake limit has to
      // act, here with the server's default limits.
      for (std::size_t sent = 0; !done; ++sent) {
        const std::uint8_t byte = sent < 2 ? header[sent] : 0x42;
        if (::send(stream.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        // Waits up to 400 ms between bytes and leaves as soon as the server closes.
        if (raw::closed_within(stream, 400ms)) break;
      }
      return std::chrono::steady_clock::now() - started;
    }));
  }
  for (auto& dripper : drippers) {
    ASSERT_EQ(dripper.wait_for(4s), std::future_status::ready);
    // The bound is on the handshake as a whole. At 400 ms a step the client gets out about seven
    // bytes before 2600 ms have passed, however steadily it sends.
    EXPECT_LT(dripper.get(), 2600ms);
  }
  done = true;
  auto next = raw::ask(recorder.port(), recorder.endpoint().key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(next.reply) << next.error;
}

TEST(CompanionServer, AFifthSlowQuestionWaitsForAFreeHandler) {
  SiblingApp recorder(App::recorder);
  const auto key = recorder.endpoint().key;
  // Callbacks block from here until release(), so each question below keeps its handler busy.
  recorder.hold();
  std::vector<std::future<raw::Outcome>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return raw::ask(recorder.port(), key, Json{{"app", "recorder"}, {"query", "diagnostics"}});
    }));
  }
  // The next request must not go out before four callbacks are running, or it could take a free
  // handler and be answered.
  ASSERT_TRUE(recorder.wait_for_calls(4, 5s));
  auto refused = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  EXPECT_FALSE(refused.reply);
  // Has to come before the get() calls below, which wait for replies that the held callbacks
  // cannot give.
  recorder.release();
  for (auto& question : slow) EXPECT_TRUE(question.get().reply);
  // The same request that got no reply above is answered now, so the refusal came from the busy
  // handlers and left no lasting mark.
  auto served = raw::ask(recorder.port(), key, Json{{"wake", "recorder"}});
  EXPECT_TRUE(served.reply) << served.error;
}

TEST(CompanionServer, TheEndpointFileIsPrivateEvenWhenAnOldOneWasNot) {
  TempDir dir;
  // The old content is long on purpose: writing over it in place without truncating would leave a
  // tail that shows up in the text read below.
  vostel::testing::write_file(dir / "companion.json",
                              "old content that is longer than the new one will be....");
  // Set explicitly, because the mode of a newly written file depends on the umask.
  ASSERT_EQ(::chmod((dir / "companion.json").c_str(), 0644), 0);
  SiblingApp recorder(App::recorder, dir.path());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "companion.json").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto text = vostel::testing::read_file(dir / "companion.json");
  auto endpoint = Endpoint::from_text(text);
  ASSERT_TRUE(endpoint) << text;
  EXPECT_EQ(endpoint->port, recorder.port());
  EXPECT_EQ(endpoint->app, App::recorder);
  EXPECT_NE(text.back(), '\n');
}

TEST(CompanionServer, TheEndpointFileIsReplacedWholeSoAnOpenReaderKeepsTheOldKey) {
  TempDir dir;
  SiblingApp first(App::recorder, dir.path());
  const std::string first_text = vostel::testing::read_file(dir / "companion.json");
  // Opened before the second server starts. A rename puts a new file at the name and leaves this
  // descriptor on the old one, whereas a rewrite in place would change what it reads.
  vostel::FileDescriptor opened(::open((dir / "companion.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  SiblingApp second(App::recorder, dir.path());
  std::string seen(4096, '\0');
  const ssize_t got = ::read(opened.get(), seen.data(), seen.size());
  ASSERT_GE(got, 0);
  seen.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(seen, first_text);
  EXPECT_EQ(Endpoint::from_text(vostel::testing::read_file(dir / "companion.json"))->key,
            second.endpoint().key);
  // A new server makes a new key even in the same folder, so the old text no longer opens the
  // link.
  EXPECT_NE(second.endpoint().key, Endpoint::from_text(first_text)->key);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"companion.json"});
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
  // The rewritten file has the same name and is for the same app. The dropped server must
  // therefore look at the key inside before it removes anything.
  EXPECT_TRUE(std::filesystem::exists(dir / "companion.json"));
}

TEST(CompanionServer, StartFailuresNameTheirStep) {
  TempDir dir;
  vostel::testing::write_file(dir / "file", "");
  // "file" is a regular file, so no folder can exist below it and the start fails before the
  // endpoint is written.
  auto no_folder = Server::start_with_query(
      dir / "file" / "sub", App::recorder, [] { return vostel::Result<void>(); },
      [] { return vostel::Result<void>(); }, [](Query) { return vostel::Result<Json>(Json()); });
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Appopslag ontbreekt");
  std::filesystem::create_directory(dir / "taken");
  // A file cannot be renamed over a folder. The data folder itself is fine here, so the start
  // fails at the endpoint file and gives the other message.
  std::filesystem::create_directory(dir / "taken" / "companion.json");
  auto no_file = Server::start_with_query(
      dir / "taken", App::recorder, [] { return vostel::Result<void>(); },
      [] { return vostel::Result<void>(); }, [](Query) { return vostel::Result<Json>(Json()); });
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "Appkoppeling niet opgeslagen");
}

// Puts a stand-in for the endpoint file's full flush in place for one test.
class EndpointFlush {
 public:
  // Sets a hook that is global to the process, so two of these must not live at once. It has to
  // exist before the server starts, since the endpoint is written during the start.
  explicit EndpointFlush(std::function<vostel::Result<void>(int)> flush) {
    seams::endpoint_flush = std::move(flush);
  }
  // A copy would clear the hook in its destructor while the other object still counted on it.
  EndpointFlush(const EndpointFlush&) = delete;
  EndpointFlush& operator=(const EndpointFlush&) = delete;
  ~EndpointFlush() { seams::endpoint_flush = nullptr; }
};

// Starts a server whose callbacks succeed and do nothing, for tests that look at the endpoint
// write and send no request.
vostel::Result<Server> start_server(const std::filesystem::path& dir) {
  return Server::start_with_query(
      dir, App::recorder, [] { return vostel::Result<void>(); }, [] { return vostel::Result<void>(); },
      [](Query) { return vostel::Result<Json>(Json()); });
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::ranges::sort(names);
  return names;
}

TEST(CompanionServer, TheNewEndpointFileIsWholeFlushedAndKeptFromChildProgramsBeforeItsRename) {
  TempDir dir;
  vostel::testing::write_file(dir / "companion.json", "old");
  // Filled in from inside the flush, the one moment when the new content is written but not yet at
  // its final name. The checks after the start read it back.
  struct Seen {
    int flushes = 0;
    bool close_on_exec = false;
    std::string content;
    std::string at_the_name;
  } seen;
  EndpointFlush flush([&](int fd) {
    ++seen.flushes;
    const int flags = ::fcntl(fd, F_GETFD);
    // fcntl returns -1 on failure, and -1 has the FD_CLOEXEC bit set. Without the check on the
    // sign a failed call would pass as close-on-exec.
    seen.close_on_exec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
    seen.content.assign(endpoint_size_limit, '\0');
    // pread reads from the start and leaves the file position where it was. The max turns a failed
    // read, -1, into an empty text; cast directly it would become a huge size.
    seen.content.resize(static_cast<std::size_t>(
        std::max<ssize_t>(::pread(fd, seen.content.data(), seen.content.size(), 0), 0)));
    seen.at_the_name = vostel::testing::read_file(dir / "companion.json");
    // Goes on to the real flush, so the start runs its normal course after the observation.
    return vostel::files::full_flush(fd);
  });
  auto server = start_server(dir.path());
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(seen.flushes, 1);
  EXPECT_TRUE(seen.close_on_exec) << "a program started meanwhile would inherit the key";
  EXPECT_EQ(seen.content, vostel::testing::read_file(dir / "companion.json")) << "flushed whole";
  EXPECT_EQ(seen.at_the_name, "old") << "flushed before the rename";
}

TEST(CompanionServer, AFailedEndpointWriteLeavesNoTemporaryFile) {
  // "left" lists the names expected in the folder after the failed start. In the first case the
  // folder that was in the way must still be there.
  struct Case {
    const char* name;
    bool folder_in_the_way;
    bool flush_fails;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a folder in the way of the rename", true, false, {"companion.json"}},
      {"a failing flush", false, true, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.folder_in_the_way) std::filesystem::create_directories(dir / "companion.json" / "inside");
    EndpointFlush flush([&](int fd) {
      // The two cases fail at different steps: one flushes properly and then fails at the rename,
      // the other stops at the flush. Both must clean up and give the same message.
      return c.flush_fails ? vostel::fail("Invoer-/uitvoerfout") : vostel::files::full_flush(fd);
    });
    auto server = start_server(dir.path());
    ASSERT_FALSE(server) << c.name;
    EXPECT_EQ(server.error(), "Appkoppeling niet opgeslagen") << c.name;
    EXPECT_EQ(names_in(dir.path()), c.left) << c.name;
  }
}

TEST(CompanionServer, OnAFullDiskTheEndpointWriteFailsAndLeavesNoTemporaryFile) {
  // With a result, the test has run elsewhere and this process merely passes on the outcome.
  // Without one, the body below runs here. The string has to match this test's suite and name, so
  // renaming the test means changing it too.
  if (auto inside = vostel::testing::run_inside(
          "CompanionServer.OnAFullDiskTheEndpointWriteFailsAndLeavesNoTemporaryFile")) {
    if (!inside->ran) GTEST_SKIP() << inside->log;
    EXPECT_TRUE(inside->passed) << inside->log;
    return;
  }
  std::string why;
  // The data folder is made in the preparation step, so that the start fails on the endpoint write
  // and not on a missing folder.
  const auto disk = vostel::testing::full_disk(
      &why, [](const std::filesystem::path& disk) { std::filesystem::create_directory(disk / "recorder"); });
  if (!disk) GTEST_SKIP() << why;
  auto server = start_server(*disk / "recorder");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "Appkoppeling niet opgeslagen");
  EXPECT_EQ(names_in(*disk / "recorder"), std::vector<std::string>{});
}

TEST(QueryAllowed, FollowsThePermissionTable) {
  struct Case {
    App app;
    Query query;
    bool allowed;
  };
  // Permission hangs on the app and the question together: recorder_mac_status passes for the
  // recorder and not for the setlist app, and "support" the other way round. The content counts as
  // well, with the support input ending at 4096 bytes and an upload needing a diagnosis that reads
  // as a report.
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
  // Fixes the exact wire form. The round trip alone would still pass if writing and reading
  // changed in the same way, and apps with the old form would then no longer be understood.
  EXPECT_EQ(Query::support(Json{{"op", "x"}}).to_json(), (Json{{"support", {{"input", {{"op", "x"}}}}}}));
  // "support" needs its input, so the bare name is refused, although questions without content do
  // travel as a plain name.
  EXPECT_FALSE(Query::from_json(Json("support")));
  EXPECT_FALSE(Query::from_json(nullptr));
}

}  // namespace
}  // namespace vostel_network::companion
