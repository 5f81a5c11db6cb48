#include "vostel_recorder_core/launcher_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "recorder_fixture.hpp"
#include "vostel/values.hpp"

namespace vostel_recorder_core::launcher {
namespace {

using namespace std::chrono_literals;
using testing::edit;
using testing::scripted_browser;
using vostel::json::Json;
using vostel::testing::LauncherPeer;
using vostel::testing::read_file;
using vostel::testing::TempDir;
using Kind = LauncherPeer::RequestKind;

// 64 hexadecimal characters, the one length at which a pairing file is accepted.
const std::string key = std::string(32, 'a') + std::string(32, '0');
const std::string mac_id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class LauncherClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  LauncherPeer peer{{key, mac_id, "Studio"}, "127.0.0.2"};
  Options options;

  void SetUp() override {
    options.port = peer.port();
    options.browser = nullptr;
    // A program start reports exit status 1 unless a test sets its own runner, so a start that was
    // not meant to happen shows up as a failure instead of opening something.
    options.runner = [](const std::vector<std::string>&, vostel::process::Wait) -> Result<int> { return 1; };
  }

  // An empty host_id writes a pairing without identity, which the client treats differently in
  // searching, in saving a host by hand and in starting.
  void pair(std::string host, std::string host_id = mac_id, std::vector<std::string> addresses = {}) {
    Config config{std::move(host), key, std::move(host_id), "Studio", std::move(addresses), {}};
    ASSERT_TRUE(write_config(dir.path(), config));
  }

  // Reads the file afresh on each call, so it shows what the client really stored. The result is
  // dereferenced unchecked: call it only once a pairing has been written.
  Config pairing() { return *read_config(dir.path()); }
};

TEST_F(LauncherClientTest, TheIdentityRequestIsSignedWithAFreshNonce) {
  pair("127.0.0.2");
  ASSERT_TRUE(probe(pairing(), "127.0.0.2", options));
  ASSERT_TRUE(probe(pairing(), "127.0.0.2", options));
  const auto requests = peer.requests(Kind::health);
  ASSERT_EQ(requests.size(), 2u);
  // The fixed 4 and the set [89ab] are the version and variant digits of a random UUID, so a nonce
  // of the right length but another kind fails.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/health");
    ASSERT_TRUE(request.time && request.nonce && request.proof);
    EXPECT_TRUE(std::regex_match(*request.nonce, v4)) << *request.nonce;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The clock is read here after the request was made, so the two may differ by a little; five
    // seconds leaves room for a slow machine.
    EXPECT_LE(std::abs(std::stoll(*request.time) - now), 5);
    // The expected proof below uses this same constant and would follow along if the label
    // changed, so its length is pinned separately.
    EXPECT_EQ(vostel::values::launcher_identity_request_label.size(), 22u);
    // The signed text is the label, the time and the nonce as they were sent, joined by line feeds
    // without one at the end.
    EXPECT_EQ(*request.proof, mac(key, std::string(vostel::values::launcher_identity_request_label) + "\n" +
                                           *request.time + "\n" + *request.nonce));
    EXPECT_TRUE(request.proof_ok);
  }
  EXPECT_NE(requests[0].nonce, requests[1].nonce);
}

TEST_F(LauncherClientTest, MacIsLowerCaseHmacSha256OfTheKeyText) {
  // RFC 4231 test case 2.
  EXPECT_EQ(mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(LauncherClientTest, EveryRefusalOfTheIdentityAnswer) {
  pair("127.0.0.2");
  const std::string other_mac = "Deze Mac hoort niet bij de bewaarde startkoppeling";
  struct Case {
    std::string name;
    std::function<void(LauncherPeer&)> arrange;
    std::string error;  // empty: verified
  };
  // Cases at a limit come in pairs: a name of 320 bytes passes and 321 fails, an answer of 8,192
  // bytes passes and 8,193 fails.
  const std::vector<Case> cases = {
      {"signed with another key", [](LauncherPeer& p) { p.sign_answers_with(std::string(64, 'b')); },
       other_mac},
      {"another Mac", [](LauncherPeer& p) { p.set_host_id("11111111-2222-4333-8444-555555555555"); },
       other_mac},
      {"upper-case proof", [](LauncherPeer& p) { p.set_upper_case_proof(true); }, other_mac},
      {"host_id null", edit([](Json& a) { a["host_id"] = nullptr; }), "Mac-identiteit ontbreekt"},
      {"host_id a number", edit([](Json& a) { a["host_id"] = 7; }), "Mac-identiteit ontbreekt"},
      {"host_id not a UUID", [](LauncherPeer& p) { p.set_host_id("mac-1"); }, "Ongeldige Mac-identiteit"},
      {"name missing", edit([](Json& a) { a.erase("name"); }), "Mac-naam ontbreekt"},
      {"name of 321 bytes", [](LauncherPeer& p) { p.set_name(std::string(321, 'n')); },
       "Ongeldige Mac-identiteit"},
      {"tab in the name", [](LauncherPeer& p) { p.set_name("a\tb"); }, "Ongeldige Mac-identiteit"},
      {"U+0085 in the name",
       [](LauncherPeer& p) {
         // The literal is split because a hexadecimal escape takes in as many digits as follow:
         // written together, \x85 and b would become the single escape \x85b. The two bytes c2 85
         // are the control character U+0085 in UTF-8.
         p.set_name(
             "a\xc2\x85"
             "b");
       },
       "Ongeldige Mac-identiteit"},
      {"empty name", [](LauncherPeer& p) { p.set_name(""); }, ""},
      {"name of 320 bytes", [](LauncherPeer& p) { p.set_name(std::string(320, 'n')); }, ""},
      {"wrong protocol", edit([](Json& a) { a["protocol"] = "vostel-reaper-launch-2"; }),
       "Geen Divodovo-startdienst"},
      {"no protocol", edit([](Json& a) { a.erase("protocol"); }), "Geen Divodovo-startdienst"},
      {"not an object", [](LauncherPeer& p) { p.set_health_body("[1]"); }, "Geen Divodovo-startdienst"},
      {"proof missing", edit([](Json& a) { a.erase("proof"); }), "Mac-identiteit is niet geverifieerd"},
      {"not JSON", [](LauncherPeer& p) { p.set_health_body("{"); }, "Mac-antwoord ongeldig"},
      {"a repeated member",
       [](LauncherPeer& p) { p.set_health_body(R"({"protocol":"x","protocol":"vostel-reaper-launch-1"})"); },
       "Mac-antwoord ongeldig"},
      {"nested past the limit",
       [](LauncherPeer& p) {
         // The brackets and their frame come to 8,042 bytes, below the 8,192 limit, so it is the
         // depth and not the size that is refused.
         p.set_health_body(R"({"protocol":"vostel-reaper-launch-1","x":)" + std::string(4000, '[') +
                           std::string(4000, ']') + "}");
       },
       "Mac-antwoord ongeldig"},
      {"8,192 bytes", [](LauncherPeer& p) { p.pad_answer_to(8192); }, ""},
      {"8,193 bytes", [](LauncherPeer& p) { p.pad_answer_to(8193); }, "Mac-antwoord te groot"},
      {"error status", [](LauncherPeer& p) { p.set_health_status(403); },
       "Mac-startdienst weigert de koppeling"},
      {"slow answer", [](LauncherPeer& p) { p.set_answer_delay(1500ms); }, "Mac-startdienst niet bereikbaar"},
      {"nobody listening", [](LauncherPeer& p) { p.refuse_connections(); },
       "Mac-startdienst niet bereikbaar"},
  };
  // Selecting a Mac only verifies it. The file must stay byte for byte the same after a success as
  // well as after a refusal.
  const std::string stored = read_file(dir / "reaper-launcher.json");
  for (const auto& c : cases) {
    // A new peer for each case, since an arrangement would otherwise last into the next one. It
    // has the fixture's port but another address than the pairing's host, so select has to work
    // for a Mac that moved.
    LauncherPeer fresh({key, mac_id, "Studio"}, "127.0.0.3", peer.port());
    c.arrange(fresh);
    auto chosen = select(dir.path(), "127.0.0.3", options);
    if (c.error.empty()) {
      EXPECT_TRUE(chosen) << c.name << ": " << chosen.error();
    } else {
      ASSERT_FALSE(chosen) << c.name;
      EXPECT_EQ(chosen.error(), c.error) << c.name;
    }
    EXPECT_EQ(read_file(dir / "reaper-launcher.json"), stored) << c.name;
  }
}

TEST_F(LauncherClientTest, ALauncherWithoutIdentityIsLegacyOnlyAtThePairingsHost) {
  pair("127.0.0.2", "", {"127.0.0.3"});
  peer.set_without_identity(true);
  LauncherPeer other({key, mac_id, "Studio"}, "127.0.0.3", peer.port());
  other.set_without_identity(true);
  auto search = find(dir.path(), false, options);
  ASSERT_TRUE(search);
  EXPECT_TRUE(search->candidates.empty());
  EXPECT_TRUE(search->legacy);
  // The second peer was asked and gave the same answer without identity, yet it is no candidate:
  // only the pairing's own host can make a search legacy.
  EXPECT_EQ(other.requests(Kind::health).size(), 1u);
  EXPECT_EQ(select(dir.path(), "127.0.0.2", options).error(),
            "Deze oudere startdienst gebruikt nog het handmatige Mac-adres");

  // The other peer still answers without identity, so the flag now turning false shows that it
  // does not depend on that address.
  peer.set_without_identity(false);
  search = find(dir.path(), false, options);
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->legacy);
}

TEST_F(LauncherClientTest, FindProbesThePairingThenDiscoveredThenStoredAddresses) {
  // The blanks around the host must be trimmed before it is probed, and its repeat in the address
  // list must not cause a second probe. The name with the underscore gives no candidate.
  pair(" 127.0.0.2 ", mac_id, {"127.0.0.5", "127.0.0.2", "bad_host"});
  LauncherPeer discovered({key, mac_id, "Studio"}, "127.0.0.4", peer.port());
  LauncherPeer stored({key, mac_id, "Studio"}, "127.0.0.5", peer.port());
  options.browser = scripted_browser({
      {static_cast<std::uint16_t>(peer.port() + 1), {"127.0.0.6"}},  // another port: ignored
      {peer.port(), {"8.8.8.8", "127.0.0.2", "127.0.0.4", "::1"}},   // public and IPv6: ignored
      {peer.port(), {"127.0.0.4"}},                                  // already collected
  });
  auto search = find(dir.path(), true, options);
  ASSERT_TRUE(search) << search.error();
  std::vector<std::string> hosts;
  for (const auto& candidate : search->candidates) hosts.push_back(candidate.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.5"}));
  EXPECT_EQ(peer.requests(Kind::health).size(), 1u) << "the pairing's host is probed once";
  EXPECT_EQ(discovered.requests(Kind::health).size(), 1u);

  search = find(dir.path(), false, options);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->candidates.size(), 2u) << "without browsing only the stored hosts";
}

TEST_F(LauncherClientTest, ASearchWithoutPairingFails) {
  EXPECT_EQ(find(dir.path(), true, options).error(),
            "Reaper-startdienst is nog niet gekoppeld op dit toestel");
}

TEST_F(LauncherClientTest, ManualHost) {
  ASSERT_TRUE(manual_host(dir.path(), "127.0.0.9", options));
  EXPECT_FALSE(std::filesystem::exists(dir / "reaper-launcher.json")) << "never created here";

  // Without an identity there is nothing to compare, so the host is saved unasked although no peer
  // of the test listens there.
  pair("127.0.0.7", "");
  ASSERT_TRUE(manual_host(dir.path(), "127.0.0.9", options));
  EXPECT_EQ(pairing().host, "127.0.0.9");
  EXPECT_TRUE(peer.requests().empty());

  pair("127.0.0.7");
  ASSERT_TRUE(manual_host(dir.path(), "127.0.0.2", options));
  EXPECT_EQ(pairing().host, "127.0.0.2");
  EXPECT_EQ(pairing().addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.7"}));
  EXPECT_EQ(manual_host(dir.path(), "127.0.0.8", options).error(), "Mac-startdienst niet bereikbaar");
  EXPECT_EQ(pairing().host, "127.0.0.2");
}

TEST_F(LauncherClientTest, StartingReaperOnThisDeviceRunsTheProgramAndNothingElse) {
  std::vector<std::vector<std::string>> calls;
  int exit_status = 0;
  options.runner = [&](const std::vector<std::string>& argv, vostel::process::Wait) -> Result<int> {
    calls.push_back(argv);
    return exit_status;
  };
  ASSERT_TRUE(start(dir.path(), "127.0.0.1", options));
  ASSERT_TRUE(start(dir.path(), "localhost", options));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"reaper"});
  // A program that ran but exited with 1 and a runner that could not run it at all give the same
  // message; the system's own text is not passed on.
  exit_status = 1;
  EXPECT_EQ(start(dir.path(), "127.0.0.1", options).error(), "Reaper kon niet worden geopend");
  options.runner = [](const std::vector<std::string>&, vostel::process::Wait) -> Result<int> {
    return vostel::fail("No such file or directory");
  };
  EXPECT_EQ(start(dir.path(), "localhost", options).error(), "Reaper kon niet worden geopend");
  // In capitals it is not this device: the launcher path, which needs a pairing.
  EXPECT_EQ(start(dir.path(), "LOCALHOST", options).error(),
            "Reaper-startdienst is nog niet gekoppeld op dit toestel");
  // Even the attempt in capitals stopped at the absent pairing, before any request went out.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(LauncherClientTest, StartingReaperThroughTheLauncher) {
  pair("127.0.0.2");
  struct Case {
    int status;
    std::string error;
  };
  // Success is 200 or 202 and not the whole 2xx range: 204 gives the same message as 500.
  const Case cases[] = {
      {200, ""},
      {202, ""},
      {204, "De Mac kon Reaper niet openen. Controleer Reaper op de Mac."},
      {500, "De Mac kon Reaper niet openen. Controleer Reaper op de Mac."},
      {401, "De Reaper-startkoppeling is ongeldig. Koppel de startdienst opnieuw."},
      {403, "De Reaper-startkoppeling is ongeldig. Koppel de startdienst opnieuw."},
  };
  for (const auto& c : cases) {
    peer.set_start_status(c.status);
    auto started = start(dir.path(), "127.0.0.2", options);
    if (c.error.empty()) {
      EXPECT_TRUE(started) << c.status << ": " << started.error();
    } else {
      ASSERT_FALSE(started) << c.status;
      EXPECT_EQ(started.error(), c.error) << c.status;
    }
  }
  const auto starts = peer.requests(Kind::start);
  ASSERT_EQ(starts.size(), std::size(cases));
  EXPECT_TRUE(starts[0].proof_ok);
  // Six starts, six identity requests: the identity is asked again for each start and not
  // remembered from the one before.
  EXPECT_EQ(peer.requests(Kind::health).size(), std::size(cases)) << "the paired Mac proves itself first";

  EXPECT_EQ(start(dir.path(), "127.0.0.3", options).error(),
            "De Reaper-startdienst hoort bij een ander Mac-adres");
  // The pairing holds an identity, so a launcher that gives none is refused here, unlike one
  // reached through a pairing without identity.
  peer.set_without_identity(true);
  EXPECT_EQ(start(dir.path(), "127.0.0.2", options).error(), "Mac-identiteit niet bevestigd");
  peer.refuse_connections();
  pair("127.0.0.2", "");
  EXPECT_EQ(start(dir.path(), "127.0.0.2", options).error(),
            "Mac-startdienst niet bereikbaar. Controleer of de Mac aan en wakker is.");
}

}  // namespace
}  // namespace vostel_recorder_core::launcher
