/*
 * Drives a ReaperPeer over real loopback connections and checks what it answers, what it logs and
 * when. The tests build their own peers, set switches on them directly, then talk to them through
 * fetch() or read_status(), which cuts the JSON record out of the one-line status answer. Commands
 * travel as percent-encoded JSON inside a GET path built by set_path(), and requests() afterwards
 * shows how the peer understood them. Several tests pair their own reads with the peer's log or
 * count requests, so an added or reordered request can change what they see.
 */
#include "vostel_testing/reaper_peer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"
#include "vostel_testing/raw_http.hpp"

namespace vostel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = ReaperPeer::RequestKind;

// The path asked for and the prefix of its answer belong together: a status body is this prefix,
// one JSON record and a final newline.
constexpr std::string_view status_path = "/_/GET/EXTSTATE/VOSTEL/status";
constexpr std::string_view status_prefix = "EXTSTATE\tVOSTEL\tstatus\t";

using raw_http::Answer;
using raw_http::read_answer;

// A GET sent on a fresh connection, left for the caller to read.
Result<FileDescriptor> send_request(const ReaperPeer& peer, std::string_view path) {
  // The path goes out as given, so callers encode it themselves; the log test relies on this to
  // send lower-case hex and a bare colon.
  return raw_http::send_request(peer.address(), peer.port(), "GET", path);
}

// Sends and reads in one go. An error from sending is handed on unchanged, which lets a test
// compare it with the system's own message; the timeout covers only the reading of the answer.
Result<Answer> fetch(const ReaperPeer& peer, std::string_view path, std::chrono::milliseconds timeout = 5s) {
  auto fd = send_request(peer, path);
  if (!fd) return fail(fd.error());
  return read_answer(*fd, timeout);
}

// Returns null for any answer it can't use. Only a failed fetch is recorded as a test failure
// here; a wrongly framed body or a rejected record is left for the caller's checks to notice.
json::Json read_status(const ReaperPeer& peer) {
  auto answer = fetch(peer, status_path);
  if (!answer) ADD_FAILURE() << answer.error();
  if (!answer || !answer->body.starts_with(status_prefix) || !answer->body.ends_with("\n")) return nullptr;
  std::string_view value(answer->body);
  // Both trims stay in range because of the checks above: the prefix ends in a tab, so a body that
  // also ends in a newline is at least one character longer than the prefix. The view points into
  // the answer, which must outlive it.
  value.remove_prefix(status_prefix.size());
  value.remove_suffix(1);
  auto record = json::parse_strict(value);
  return record ? *record : nullptr;
}

// Keeps letters, digits and "-._~" and turns every other byte into a percent sign and two
// upper-case digits. A slash becomes %2F, so a title holding one adds no segment to the path, and
// a two-byte UTF-8 letter such as C3 89 becomes %C3%89.
std::string percent_encode(std::string_view bytes) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string encoded;
  // Reading the bytes as unsigned matters: a negative char would be an invalid argument to isalnum
  // and would give a negative index into the digit table.
  for (unsigned char c : bytes) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      // The high four bits come first: a double quote is 0x22 and gives %22, an opening brace is
      // 0x7B and gives %7B.
      encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return encoded;
}

// Only the record is encoded; the key goes in as it is. The record {"seq":1} under "cmd" ends the
// path with cmd/%7B%22seq%22%3A1%7D.
std::string set_path(std::string_view key, const json::Json& record) {
  return "/_/SET/EXTSTATE/VOSTEL/" + std::string(key) + "/" + percent_encode(json::write_compact(record));
}

// A full command record in which only the number and the title vary. The client and seq given here
// are what the status shows once the peer confirms the command.
json::Json command(std::uint64_t seq, std::string title = "Intro") {
  return {{"action", "song_start"}, {"client", "divodovo-a"},    {"seq", seq},
          {"session", "s-1"},       {"title", std::move(title)}, {"index", 2},
          {"duration_s", 180}};
}

// Checks the three members that a confirmation changes. An empty client with seq 0 and no error is
// the state before any confirmation, so the same helper also proves that nothing was confirmed.
void expect_confirmed(const json::Json& status, std::string_view client, std::uint64_t seq,
                      std::string_view last_error) {
  EXPECT_EQ(status.value("client", ""), client) << status;
  EXPECT_EQ(json::as_u64(status.value("seq", json::Json())), seq) << status;
  // The default differs from every expected text, so a record without the member fails even where
  // an empty error is expected.
  EXPECT_EQ(status.value("last_error", "?"), last_error) << status;
}

TEST(ReaperPeer, AnswersAStatusReadWithOneTabSeparatedLine) {
  ReaperPeer peer;
  auto answer = fetch(peer, status_path);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->code, 200);
  EXPECT_TRUE(answer->body.starts_with(status_prefix)) << answer->body;
  // The first newline must also be the last character, which rules out a second line.
  EXPECT_EQ(answer->body.find('\n'), answer->body.size() - 1);

  auto status = read_status(peer);
  auto expected = json::parse_strict(
      R"({"version":"0.1.0","state":"idle","reaper_closing":false,"project_available":true,"audio_fault":false,)"
      R"("client":"","seq":0,"last_error":""})");
  ASSERT_TRUE(status.contains("controller_time"));
  EXPECT_TRUE(status["controller_time"].is_number());
  // The time changes from read to read, so only its presence and type are checked. With it gone
  // the rest must match exactly, and an unexpected extra member fails too.
  status.erase("controller_time");
  EXPECT_TRUE(json::exact_equal(status, *expected)) << status;
}

// Each case gets a new peer, so no switch carries over. Only the members named by the case are
// compared.
TEST(ReaperPeer, PublishesEverySwitchAndExtraMember) {
  struct Case {
    const char* name;
    std::function<void(ReaperPeer&)> flip;
    const char* members;  // what the record then holds
  };
  const Case cases[] = {
      {"audio fault", [](ReaperPeer& p) { p.set_audio_fault(true); }, R"({"audio_fault":true})"},
      {"no project", [](ReaperPeer& p) { p.set_project_available(false); }, R"({"project_available":false})"},
      {"closing",
       [](ReaperPeer& p) {
         p.set_state("closed");
         p.set_reaper_closing(true);
       },
       R"({"state":"closed","reaper_closing":true})"},
      {"version", [](ReaperPeer& p) { p.set_version("0.2.0"); }, R"({"version":"0.2.0"})"},
      {"extra",
       [](ReaperPeer& p) {
         // The expected record names the version as well, to show that an extra member is added
         // beside the peer's own ones.
         p.set_extra("markers", {{"count", 3}, {"names", {"a", "b"}}});
       },
       R"({"markers":{"count":3,"names":["a","b"]},"version":"0.1.0"})"},
      {"extra replaces own", [](ReaperPeer& p) { p.set_extra("controller_time", "stuck"); },
       R"({"controller_time":"stuck"})"},
  };
  for (const auto& c : cases) {
    ReaperPeer peer;
    c.flip(peer);
    auto status = read_status(peer);
    auto members = json::parse_strict(c.members);
    ASSERT_TRUE(members) << c.name;
    for (const auto& [key, value] : members->items()) {
      // The presence check comes first, so a missing member fails the expectation before it is
      // looked up.
      EXPECT_TRUE(status.contains(key) && json::exact_equal(status[key], value)) << c.name << ": " << status;
    }
  }
}

// Compares each polled answer with the arrival times the peer logged instead of the test's own
// clock, so a slow machine can shift the polls without breaking the check.
TEST(ReaperPeer, ConfirmsACommandOnlyOnceItsDelayHasPassed) {
  constexpr auto delay = 300ms;
  ReaperPeer peer;
  peer.confirm_after(delay);
  auto record = command(7, "Één/twee? \"drie\"");
  auto sent = fetch(peer, set_path("cmd", record));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->code, 200);
  auto commands = peer.requests(Kind::cmd);
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(commands[0].record);
  EXPECT_TRUE(json::exact_equal(*commands[0].record, record)) << *commands[0].record;

  // Polls as the recorder does; whether each answer shows the confirmation depends only on its arrival.
  std::vector<bool> confirmed;
  auto deadline = Clock::now() + 5s;
  while ((confirmed.empty() || !confirmed.back()) && Clock::now() < deadline) {
    confirmed.push_back(read_status(peer).value("seq", 0) == 7);
    if (!confirmed.back()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(confirmed.back());
  auto reads = peer.requests(Kind::status);
  // Every poll makes one status request, so poll i and logged read i are the same exchange. A
  // status read added before the log is fetched would break that pairing.
  ASSERT_EQ(reads.size(), confirmed.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Holds in both directions: with the command at time t, a read arriving at t + 299 ms must not
    // show it and one at t + 300 ms must.
    EXPECT_EQ(confirmed[i], reads[i].arrival >= commands[0].arrival + delay) << "read " << i;
  }
  expect_confirmed(read_status(peer), "divodovo-a", 7, "");
}

// Runs the same requests under each confirmation setting, then confirms by hand. Command 3 is the
// only one with a seq, so it stays the last one to confirm throughout.
TEST(ReaperPeer, ConfirmsAsSetAndByHandLater) {
  struct Case {
    const char* name;
    std::function<void(ReaperPeer&)> set;
    bool confirmed_at_once;
    const char* last_error;
  };
  const Case cases[] = {
      {"default", [](ReaperPeer&) {}, true, ""},
      {"with error", [](ReaperPeer& p) { p.confirm_with_error("Project niet gevonden"); }, true,
       "Project niet gevonden"},
      {"never", [](ReaperPeer& p) { p.never_confirm(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaperPeer peer;
    // With no command received yet there is nothing to confirm, and the call says so.
    EXPECT_FALSE(peer.confirm_last("niets"));
    c.set(peer);
    ASSERT_TRUE(fetch(peer, set_path("cmd", command(3))));
    // Neither a heartbeat nor a command without a seq is something to confirm.
    ASSERT_TRUE(
        fetch(peer, set_path("heartbeat", {{"client", "divodovo-a"}, {"session", "s-1"}, {"tick", "t"}})));
    ASSERT_TRUE(fetch(peer, set_path("cmd", {{"action", "song_stop"}, {"client", "divodovo-a"}})));
    if (c.confirmed_at_once) {
      expect_confirmed(read_status(peer), "divodovo-a", 3, c.last_error);
    } else {
      expect_confirmed(read_status(peer), "", 0, "");
    }
    // Works on a command that is already confirmed too: client and seq stay as they were and only
    // the error text is replaced.
    EXPECT_TRUE(peer.confirm_last("Laat bevestigd"));
    expect_confirmed(read_status(peer), "divodovo-a", 3, "Laat bevestigd");
  }
}

TEST(ReaperPeer, ControllerTimeAdvancesOnEveryReadUntilFrozen) {
  ReaperPeer peer;
  // The default of -1.0 stands for a record without a time.
  auto time = [&] { return read_status(peer).value("controller_time", -1.0); };
  double first = time();
  double second = time();
  EXPECT_LT(first, second);
  peer.freeze_controller_time(true);
  // The first frozen read is the reference; the following two must repeat it exactly.
  double frozen = time();
  EXPECT_EQ(time(), frozen);
  EXPECT_EQ(time(), frozen);
  peer.freeze_controller_time(false);
  EXPECT_LT(frozen, time());
}

TEST(ReaperPeer, RefusesConnectionsAndListensAgainOnTheSamePort) {
  ReaperPeer peer("127.0.0.2");
  auto port = peer.port();
  // A successful answer first shows that the later refusal comes from the switch.
  ASSERT_TRUE(fetch(peer, status_path));
  peer.refuse_connections();
  auto refused = fetch(peer, status_path);
  ASSERT_FALSE(refused);
  // Expects the system's text for a refused connection, so a timeout or a connection closed
  // without an answer would not pass.
  EXPECT_EQ(refused.error(), system_message(ECONNREFUSED));
  peer.listen_again();
  // Clients keep the address they were given, so listening again must bring back the same port.
  EXPECT_EQ(peer.port(), port);
  auto again = fetch(peer, status_path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->code, 200);
}

TEST(ReaperPeer, ServesTheAnswersATestAsksFor) {
  // The tab is joined in as an ordinary literal because a raw string would keep the backslash and
  // the letter t. The result holds a real tab byte inside a JSON string.
  const std::string tab_in_value =
      std::string(status_prefix) + R"({"note":"a)" + "\t" + R"(b","version":"0.1.0"})";
  struct Case {
    const char* name;
    std::function<void(ReaperPeer&)> set;
    int code;
    std::string header;               // must appear in the head
    std::optional<std::string> body;  // exact, when given
  };
  const Case cases[] = {
      {"not found", [](ReaperPeer& p) { p.set_http_status(404); }, 404, "", std::nullopt},
      {"redirect", [](ReaperPeer& p) { p.set_http_status(302, "http://127.0.0.1:9/elsewhere"); }, 302,
       "\r\nLocation: http://127.0.0.1:9/elsewhere\r\n", std::nullopt},
      {"largest body", [](ReaperPeer& p) { p.set_status_body(std::string(65'536, 'x')); }, 200, "",
       std::string(65'536, 'x')},
      {"too large", [](ReaperPeer& p) { p.set_status_body(std::string(65'537, 'x')); }, 200, "",
       std::string(65'537, 'x')},
      {"tab in value", [&](ReaperPeer& p) { p.set_status_body(tab_in_value + "\n"); }, 200, "",
       tab_in_value + "\n"},
      {"CR LF", [&](ReaperPeer& p) { p.set_status_body(tab_in_value + "\r\n"); }, 200, "",
       tab_in_value + "\r\n"},
      {"not UTF-8",
       [](ReaperPeer& p) { p.set_status_body("EXTSTATE\tVOSTEL\tstatus\t{\"x\":\"\xC3\x28\"}\n"); }, 200, "",
       "EXTSTATE\tVOSTEL\tstatus\t{\"x\":\"\xC3\x28\"}\n"},
  };
  // One peer serves all cases, so each must clear its status and body before the next begins.
  ReaperPeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(peer);
    auto answer = fetch(peer, status_path);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->code, c.code);
    if (!c.header.empty()) {
      EXPECT_NE(answer->head.find(c.header), std::string::npos) << answer->head;
    }
    // Without a body of its own, an answer still carries the status line, whatever its status.
    EXPECT_EQ(answer->body.substr(0, c.body ? std::string::npos : status_prefix.size()),
              c.body ? *c.body : std::string(status_prefix));
    peer.clear_http_status();
    peer.clear_status_body();
    // A plain read after clearing proves that neither the code, the redirect target nor the body
    // lingers.
    auto normal = fetch(peer, status_path);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->code, 200);
    EXPECT_EQ(normal->head.find("Location"), std::string::npos);
    EXPECT_TRUE(normal->body.starts_with(status_prefix));
  }
}

// The peer is held by pointer so that the test can destroy it while an answer is still pending.
TEST(ReaperPeer, HoldsAnswersBackYetStopsWithoutWaitingThemOut) {
  auto peer = std::make_unique<ReaperPeer>();
  peer->set_answer_delay(300ms);
  auto started = Clock::now();
  auto late = fetch(*peer, status_path);
  ASSERT_TRUE(late) << late.error();
  EXPECT_GE(Clock::now() - started, 300ms);
  // Waits 100 ms for an answer held back 300 ms, so the client gives up first.
  auto impatient = fetch(*peer, status_path, 100ms);
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error(), "timed out");

  peer->set_answer_delay(1h);
  auto held = send_request(*peer, status_path);
  ASSERT_TRUE(held);
  // This is the third status request after the late and the impatient one. Waiting until it is
  // logged ensures that the peer is stopped while it holds an answer, not before the request
  // arrived.
  ASSERT_TRUE(peer->wait_for_count(Kind::status, 3, 5s));
  started = Clock::now();
  peer.reset();
  // The answer was due in an hour, so finishing within seconds shows that the delay is cut short.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(read_answer(*held, 5s));  // closed without an answer
}

TEST(ReaperPeer, LogsEveryRequestInArrivalOrder) {
  ReaperPeer peer;
  const json::Json heartbeat = {{"client", "divodovo-a"}, {"session", "s-1"}, {"tick", "t-1"}};
  struct Case {
    std::string path;
    Kind kind;
    // Empty for a command whose text is not encoded as expected or is not whole JSON; such a
    // request still counts as a command and is answered with 200.
    std::optional<json::Json> record;
    int code;
  };
  const std::vector<Case> cases = {
      {std::string(status_path), Kind::status, std::nullopt, 200},
      {set_path("cmd", command(1, "Ça va")), Kind::cmd, command(1, "Ça va"), 200},
      {set_path("heartbeat", heartbeat), Kind::heartbeat, heartbeat, 200},
      {"/_/SET/EXTSTATE/VOSTEL/cmd/%7b%22seq%22%3a1%7d", Kind::cmd, std::nullopt, 200},  // lower-case hex
      {"/_/SET/EXTSTATE/VOSTEL/cmd/%7B%22seq%22:1%7D", Kind::cmd, std::nullopt, 200},    // a bare colon
      {"/_/SET/EXTSTATE/VOSTEL/cmd/%7B%22seq%22%3A1", Kind::cmd, std::nullopt, 200},     // not whole JSON
      {"/index.html", Kind::other, std::nullopt, 404},
  };
  for (const auto& c : cases) {
    auto answer = fetch(peer, c.path);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->code, c.code) << c.path;
  }
  auto log = peer.requests();
  ASSERT_EQ(log.size(), cases.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].path, cases[i].path);
    EXPECT_EQ(log[i].kind, cases[i].kind);
    // Stops the test on a mismatch, since the next lines read both records once the logged one is
    // present.
    ASSERT_EQ(log[i].record.has_value(), cases[i].record.has_value());
    if (log[i].record) {
      EXPECT_TRUE(json::exact_equal(*log[i].record, *cases[i].record)) << *log[i].record;
    }
    if (i > 0) {
      EXPECT_LE(log[i - 1].arrival, log[i].arrival);
    }
  }
  EXPECT_EQ(peer.requests(Kind::cmd).size(), 4u);

  // A waiter wakes for a request from another thread, and gives up at its deadline.
  std::jthread sender([&] { EXPECT_TRUE(fetch(peer, set_path("cmd", command(2)))); });
  // Four commands are in the log already, so the sender's one makes five, and the wait for a sixth
  // must run out. The thread joins before the peer is destroyed, because it is declared later.
  EXPECT_TRUE(peer.wait_for_commands(5, 5s));
  EXPECT_FALSE(peer.wait_for_commands(6, 50ms));
}

}  // namespace
}  // namespace vostel::testing
