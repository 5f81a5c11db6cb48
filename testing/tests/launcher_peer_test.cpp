/*
 * Drives a LauncherPeer over loopback sockets and checks both what it answers and what it logs.
 * The requests carry proofs computed in advance, so the key, time, nonce and proofs below form one
 * set: change one of the first three and the proofs no longer match. Small helpers build the
 * signed headers, send to the peer's own address and port, and read the answer within a time
 * limit. The tests then compare status and body, and look in the peer's log for the request's
 * kind, whether its proof held and which status it got.
 */
#include "vostel_testing/launcher_peer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <thread>

#include "vostel/file_descriptor.hpp"
#include "vostel/result.hpp"
#include "vostel_testing/raw_http.hpp"

namespace vostel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = LauncherPeer::RequestKind;

// Proofs worked out beforehand with another HMAC-SHA256 implementation, for this key (as its 64 ASCII
// bytes), this time and this nonce.
const LauncherPeer::Pairing pairing{"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF",
                                    "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "Studio-Mac"};
// As well formed as the pairing key, with 64 hexadecimal digits, so only the resulting proof
// differs.
constexpr std::string_view wrong_key = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// A fixed time, sent with the same nonce in request after request. The tests expect 200 for these
// on whatever day they run, so they rely on the peer accepting an old time and a repeated nonce.
constexpr std::string_view time_text = "1700000000";
constexpr std::string_view nonce = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
// Holds for GET /health only; the start request needs start_proof, and the tests expect 401 when
// the two are swapped.
constexpr std::string_view health_proof = "9736a7b20bae3d1031cb5998479a5026cfdfe7118b90b7524a0ab27d59ce4103";
constexpr std::string_view health_proof_wrong_key =
    "1e6abd1ec5dbc8b538cd2a519a09496d3ca0a163b19164850a114e00b0469a30";
constexpr std::string_view start_proof = "b32982d58321b8381f6e0bec0c5affff024c762a2cf2a75ae846515173653918";
// The peer's own proof for its identity answer. It depends on the host_id and name as well, which
// is why the cases below that change either one expect another proof.
constexpr std::string_view answer_proof = "4ff5068c53d4d44241439dc8667263c4b3bac20556b303909ebb0b96ea4c61b7";

using Fields = raw_http::Fields;

// Keep the proof in third place, because the log test reads it back as fields[2]. Passing another
// time sends a header the proof was not made for.
Fields signed_with(std::string_view proof, std::string_view time = time_text) {
  return {{"X-Vostel-Time", std::string(time)},
          {"X-Vostel-Nonce", std::string(nonce)},
          {"X-Vostel-Proof", std::string(proof)}};
}

using raw_http::Answer;
using raw_http::read_answer;

// Takes the address from the peer, since one test runs two peers on the same port at different
// loopback addresses.
Result<FileDescriptor> send_request(const LauncherPeer& peer, std::string_view method, std::string_view path,
                                    const Fields& fields) {
  return raw_http::send_request(peer.address(), peer.port(), method, path, fields);
}

// Passes errors on unchanged, so that a test can tell a refused connection from an answer that
// came too late by the error text. The timeout covers the reading of the answer only.
Result<Answer> call(const LauncherPeer& peer, std::string_view method, std::string_view path,
                    const Fields& fields, std::chrono::milliseconds timeout = 5s) {
  auto fd = send_request(peer, method, path, fields);
  if (!fd) return fail(fd.error());
  return read_answer(*fd, timeout);
}

// Sends the same signed request every time, so a different answer comes from the peer's settings
// and not from the request.
Result<Answer> identity(const LauncherPeer& peer, std::chrono::milliseconds timeout = 5s) {
  return call(peer, "GET", "/health", signed_with(health_proof), timeout);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The compact identity answer as the peer writes it (keys sorted).
std::string answer_text(std::string_view host_id, std::string_view name, std::string_view proof) {
  // Inserts the texts without JSON escaping, so a caller must pass them escaped already: a tab in
  // the name goes in as a backslash and a t.
  return R"({"host_id":")" + std::string(host_id) + R"(","name":")" + std::string(name) + R"(","proof":")" +
         std::string(proof) + R"(","protocol":"vostel-reaper-launch-1"})";
}

TEST(LauncherPeer, AnswersASignedIdentityRequestWithItsSignedIdentity) {
  LauncherPeer peer(pairing);
  auto answer = identity(peer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->code, 200);
  // The line breaks on both sides make this match a whole header line, not a part of one.
  EXPECT_NE(answer->head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer->head;
  auto body = json::parse_strict(answer->body);
  ASSERT_TRUE(body) << answer->body;
  auto expected = json::parse_strict(answer_text(pairing.host_id, pairing.name, answer_proof));
  EXPECT_TRUE(json::exact_equal(*body, *expected)) << answer->body;

  auto log = peer.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/health");
  EXPECT_EQ(log[0].kind, Kind::health);
  // Time, nonce and proof are optional in the log. An empty optional is unequal to any text, so
  // these checks also show that the headers were received.
  EXPECT_EQ(log[0].time, time_text);
  EXPECT_EQ(log[0].nonce, nonce);
  EXPECT_EQ(log[0].proof, health_proof);
  EXPECT_TRUE(log[0].proof_ok);
  EXPECT_EQ(log[0].status, 200);
}

// Each case spoils one aspect of a signed request, and the peer must answer 401 with an empty body
// and log the proof as failed. One example is a proof made for 1700000000 sent with the time
// 1700000001.
TEST(LauncherPeer, RefusesEveryRequestNotSignedWithThePairingKey) {
  const std::string health(health_proof);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"no headers", "GET", "/health", {}},
      {"no time", "GET", "/health", {{"X-Vostel-Nonce", std::string(nonce)}, {"X-Vostel-Proof", health}}},
      {"no nonce", "GET", "/health", {{"X-Vostel-Time", std::string(time_text)}, {"X-Vostel-Proof", health}}},
      {"no proof",
       "GET",
       "/health",
       {{"X-Vostel-Time", std::string(time_text)}, {"X-Vostel-Nonce", std::string(nonce)}}},
      {"another key", "GET", "/health", signed_with(health_proof_wrong_key)},
      {"upper-case proof", "GET", "/health", signed_with(upper(health_proof))},
      {"another time", "GET", "/health", signed_with(health_proof, "1700000001")},
      {"start proof for identity", "GET", "/health", signed_with(start_proof)},
      {"identity proof for start", "POST", "/v1/reaper/start", signed_with(health_proof)},
      {"proof twice", "GET", "/health",
       [&] {
         // Both copies carry the right proof, so only the repetition can be the reason for the
         // refusal.
         auto fields = signed_with(health_proof);
         fields.emplace_back("X-Vostel-Proof", health);
         return fields;
       }()},
  };
  LauncherPeer peer(pairing);
  peer.set_start_status(202);  // switches shape only the answers to signed requests
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(peer, c.method, c.path, c.fields);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->code, 401);
    EXPECT_EQ(answer->body, "");
    auto log = peer.requests();
    ASSERT_FALSE(log.empty());
    // Requests go out one at a time, so the last entry belongs to the current case.
    EXPECT_FALSE(log.back().proof_ok);
    EXPECT_EQ(log.back().status, 401);
  }
  // Only "identity proof for start" posts to the start path. A refused request still counts under
  // its kind.
  EXPECT_EQ(peer.requests(Kind::start).size(), 1u);
}

TEST(LauncherPeer, AnswersASignedStartWithTheChosenStatus) {
  // The empty case must stay first: the peer is shared and a status once set stays set, so only
  // the first round can see the default of 200.
  const std::optional<int> cases[] = {std::nullopt, 202, 204, 401, 403, 500};
  LauncherPeer peer(pairing);
  for (auto code : cases) {
    SCOPED_TRACE(code.value_or(0));
    if (code) peer.set_start_status(*code);
    auto answer = call(peer, "POST", "/v1/reaper/start", signed_with(start_proof));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->code, code.value_or(200));
    EXPECT_EQ(answer->body, "");
    auto starts = peer.requests(Kind::start);
    ASSERT_FALSE(starts.empty());
    // With 401 and 403 the log still shows a good proof, which sets a chosen status apart from a
    // real refusal.
    EXPECT_TRUE(starts.back().proof_ok);
    EXPECT_EQ(starts.back().status, code.value_or(200));
    // The identity request keeps its own status.
    auto health = identity(peer);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->code, 200);
  }
}

// Each case turns one switch on a fresh peer, so no setting leaks into the next, and compares the
// body byte for byte, including key order and padding.
TEST(LauncherPeer, ShapesTheIdentityAnswerAsASwitchAsks) {
  const std::string normal = answer_text(pairing.host_id, pairing.name, answer_proof);
  const std::string long_name(321, 'x');
  struct Case {
    const char* name;
    std::function<void(LauncherPeer&)> set;
    int code;
    std::string body;
  };
  // Changing the host_id or name through its setter gives a new proof, whereas edit_answer changes
  // the finished answer and leaves answer_proof as it was. Padding adds spaces after the JSON: the
  // normal answer has 181 bytes, so 8,192 bytes takes 8,011 spaces and 8,193 takes one more. The
  // refused case changes the status but keeps the normal body.
  const std::vector<Case> cases = {
      {"signed with another key", [](LauncherPeer& p) { p.sign_answers_with(std::string(wrong_key)); }, 200,
       answer_text(pairing.host_id, pairing.name,
                   "c27df2c7547f2ef7eeccca150673eeabca3e7d7a450fc541d820b57a72862006")},
      {"another Mac", [](LauncherPeer& p) { p.set_host_id("9b2f6c1e-5d4a-4c3b-8e7f-112233445566"); }, 200,
       answer_text("9b2f6c1e-5d4a-4c3b-8e7f-112233445566", pairing.name,
                   "549fe0887b107ae79e2442f267e04be51b2872570a811da58f5a877923a48105")},
      {"upper-case proof", [](LauncherPeer& p) { p.set_upper_case_proof(true); }, 200,
       answer_text(pairing.host_id, pairing.name, upper(answer_proof))},
      {"name of 321 bytes", [&](LauncherPeer& p) { p.set_name(long_name); }, 200,
       answer_text(pairing.host_id, long_name,
                   "f694cd8b1dc22f588ac5e06a01c95e21d4f9d1fd4f0f83b22a1c9ba7e937cd4b")},
      {"tab in the name", [](LauncherPeer& p) { p.set_name("Studio\tMac"); }, 200,
       answer_text(pairing.host_id, "Studio\\tMac",
                   "cdaafa9143fb2f83b605069a1319f3303721ad4c11ada1b0747901babd012bb5")},
      {"U+0085 in the name", [](LauncherPeer& p) { p.set_name("Studio\u0085Mac"); }, 200,
       answer_text(pairing.host_id, "Studio\u0085Mac",
                   "da3a8fbf2e8322b8399471a77b44782458b71fbae58dc24c08e9af63036f86f7")},
      {"without identity", [](LauncherPeer& p) { p.set_without_identity(true); }, 200,
       R"({"protocol":"vostel-reaper-launch-1"})"},
      {"host_id null", [](LauncherPeer& p) { p.edit_answer([](json::Json& a) { a["host_id"] = nullptr; }); },
       200,
       R"({"host_id":null,"name":"Studio-Mac","proof":")" + std::string(answer_proof) +
           R"(","protocol":"vostel-reaper-launch-1"})"},
      {"no protocol", [](LauncherPeer& p) { p.edit_answer([](json::Json& a) { a.erase("protocol"); }); }, 200,
       R"({"host_id":")" + pairing.host_id + R"(","name":"Studio-Mac","proof":")" +
           std::string(answer_proof) + R"("})"},
      {"not JSON", [](LauncherPeer& p) { p.set_health_body("<html>Welkom</html>"); }, 200,
       "<html>Welkom</html>"},
      {"8,192 bytes", [](LauncherPeer& p) { p.pad_answer_to(8192); }, 200,
       normal + std::string(8192 - normal.size(), ' ')},
      {"8,193 bytes", [](LauncherPeer& p) { p.pad_answer_to(8193); }, 200,
       normal + std::string(8193 - normal.size(), ' ')},
      {"refused", [](LauncherPeer& p) { p.set_health_status(403); }, 403, normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherPeer peer(pairing);
    c.set(peer);
    auto answer = identity(peer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->code, c.code);
    EXPECT_EQ(answer->body, c.body);
  }
}

TEST(LauncherPeer, HoldsAnswersBackRefusesConnectionsAndSharesItsPort) {
  // Addresses no other test uses, so that the port chosen for the first is free on the second.
  LauncherPeer first(pairing, "127.0.0.42");
  // The same port can be used twice because the two peers listen on different addresses.
  LauncherPeer second(pairing, "127.0.0.43", first.port());
  EXPECT_EQ(second.port(), first.port());
  second.set_host_id("9b2f6c1e-5d4a-4c3b-8e7f-112233445566");
  auto one = identity(first);
  auto other = identity(second);
  ASSERT_TRUE(one && other);
  // The second peer has another host_id, so equal bodies would mean that both requests reached the
  // same peer.
  EXPECT_NE(one->body, other->body);

  first.set_answer_delay(300ms);
  auto started = Clock::now();
  auto late = identity(first);
  ASSERT_TRUE(late) << late.error();
  // Checks a lower bound only, so a slow machine cannot make this fail.
  EXPECT_GE(Clock::now() - started, 300ms);
  // The limit of 100 ms runs out well before the delay of 300 ms, so reading gives up first.
  auto impatient = identity(first, 100ms);
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error(), "timed out");

  first.refuse_connections();
  auto refused = identity(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), system_message(ECONNREFUSED));
  // Refusing on one address must leave the other peer on the same port reachable.
  EXPECT_TRUE(identity(second));
  first.listen_again();
  // The port must survive the pause, because a client would go on using the one it knows.
  EXPECT_EQ(first.port(), second.port());
  first.set_answer_delay(0ms);
  auto again = identity(first);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->code, 200);
}

// Sends signed, wrongly signed and unknown requests to one peer, then checks the log entry by
// entry against the table. A GET on the start path counts as other and gets 405, and its proof is
// logged as not good although it is the right one for a POST.
TEST(LauncherPeer, LogsEveryRequestInArrivalOrder) {
  struct Case {
    std::string method;
    std::string path;
    Fields fields;
    Kind kind;
    bool proof_ok;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", signed_with(health_proof), Kind::health, true, 200},
      {"POST", "/v1/reaper/start", signed_with(start_proof), Kind::start, true, 200},
      {"GET", "/health", signed_with(health_proof_wrong_key), Kind::health, false, 401},
      {"GET", "/v1/reaper/start", signed_with(start_proof), Kind::other, false, 405},
      {"GET", "/index.html", {}, Kind::other, false, 404},
  };
  LauncherPeer peer(pairing);
  for (const auto& c : cases) {
    auto answer = call(peer, c.method, c.path, c.fields);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->code, c.status) << c.method << " " << c.path;
  }
  auto log = peer.requests();
  ASSERT_EQ(log.size(), cases.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].path);
    EXPECT_EQ(log[i].method, cases[i].method);
    EXPECT_EQ(log[i].path, cases[i].path);
    EXPECT_EQ(log[i].kind, cases[i].kind);
    EXPECT_EQ(log[i].proof_ok, cases[i].proof_ok);
    EXPECT_EQ(log[i].status, cases[i].status);
    // A case sends either all three headers or none, so one flag covers time and nonce alike.
    bool has_fields = !cases[i].fields.empty();
    EXPECT_EQ(log[i].time.has_value(), has_fields);
    EXPECT_EQ(log[i].nonce.has_value(), has_fields);
    if (has_fields) {
      EXPECT_EQ(log[i].proof, cases[i].fields[2].second);
    }
    if (i > 0) {
      // Allows equal times, since two requests may arrive within one tick of the clock.
      EXPECT_LE(log[i - 1].arrival, log[i].arrival);
    }
  }
  // Counts the refused identity request along with the accepted one.
  EXPECT_EQ(peer.requests(Kind::health).size(), 2u);

  // A waiter wakes for a request from another thread, and gives up at its deadline.
  std::jthread sender([&] { EXPECT_TRUE(call(peer, "POST", "/v1/reaper/start", signed_with(start_proof))); });
  // The loop above logged one start, so the sender's request makes two. No third one is sent, so
  // the next wait has to run into its 50 ms deadline.
  EXPECT_TRUE(peer.wait_for_count(Kind::start, 2, 5s));
  EXPECT_FALSE(peer.wait_for_count(Kind::start, 3, 50ms));
}

TEST(LauncherPeer, RefusesToStartOutsideLoopbackOrWithoutAProperPairing) {
  struct Case {
    const char* name;
    LauncherPeer::Pairing pairing;
    const char* address;
  };
  // Each case has a single flaw. Dropping the first digit leaves 63, while putting "g" in its
  // place keeps the length at 64, so there only the character is wrong.
  const Case cases[] = {
      {"not loopback", pairing, "192.0.2.1"},
      {"key of 63 digits", {pairing.key.substr(1), pairing.host_id, pairing.name}, "127.0.0.1"},
      {"key not hexadecimal", {"g" + pairing.key.substr(1), pairing.host_id, pairing.name}, "127.0.0.1"},
      {"host_id not a UUID", {pairing.key, "Studio-Mac", pairing.name}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    // The constructor itself must throw, so a test with a bad setup stops there instead of running
    // on with an unusable peer.
    EXPECT_THROW(LauncherPeer(c.pairing, c.address), std::runtime_error) << c.name;
  }
}

}  // namespace
}  // namespace vostel::testing
