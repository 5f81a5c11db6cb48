/*
 * Checks the recorder's side of the conversation with Reaper, from writing records into request
 * paths to reading the status line and the HTTP exchange beneath it. Encoding and parsing are
 * tested directly on strings. One test runs a whole recorder to show that a refused record stays
 * out of the published state. The last group sends real requests to a fake Reaper on loopback and
 * checks size limits, error statuses, timeouts and proxies.
 */
#include "vostel_recorder_core/reaper_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "recorder_fixture.hpp"
#include "vostel_testing/environment.hpp"
#include "vostel_testing/reaper_peer.hpp"

namespace vostel_recorder_core::reaper {
namespace {

using vostel::json::Json;

TEST(PercentEncoding, OnlyUnreservedAsciiStandsForItself) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  // Encoding works per UTF-8 byte, not per character: é is the two bytes C3 A9 and becomes %C3%A9.
  EXPECT_EQ(percent_encode(" {é}"), "%20%7B%C3%A9%7D");
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once.
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(PercentEncoding, ACommandWithAnAwkwardTitleTravelsExactly) {
  const Json record = {{"action", "song_start"}, {"client", "c1"}, {"seq", 7},         {"session", "s1"},
                       {"title", "Één/twee?"},   {"index", 3},     {"duration_s", 200}};
  // Keys come out in alphabetical order, whatever the order above, so duration_s precedes index.
  // The slash in the title becomes %2F and cannot split the path.
  EXPECT_EQ(command_path(record),
            "SET/EXTSTATE/VOSTEL/cmd/"
            "%7B%22action%22%3A%22song_start%22%2C%22client%22%3A%22c1%22%2C%22duration_s%22%3A200%2C%"
            "22index%22%3A3%2C"
            "%22seq%22%3A7%2C%22session%22%3A%22s1%22%2C%22title%22%3A%22%C3%89%C3%A9n%2Ftwee%3F%22%7D");
  // The values below carry a quote, a space, a question mark and a slash. The match covers the
  // whole path, so one left unencoded would fail.
  const std::regex safe("SET/EXTSTATE/VOSTEL/heartbeat/[A-Za-z0-9._~%-]*");
  const Json heartbeat = {{"client", "c\"1"}, {"session", "s 1"}, {"tick", "t?/"}};
  EXPECT_TRUE(std::regex_match(heartbeat_path(heartbeat), safe)) << heartbeat_path(heartbeat);
}

TEST(StatusRecord, ReadsTheFourthFieldWhole) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  };
  // The raw tab means the body cannot simply be split at each tab; all that follows the third one
  // is the record. The escaped tab inside the string must come back as a real one.
  const std::string record = "{\"version\":\"0.1.0\",\t\"note\":\"a\\tb\"}";  // a tab between JSON tokens
  // Trailing line ends are dropped in any mix. Three fields mean the script is absent, an empty
  // fourth that it has no status yet. Valid JSON with a version that is not the string 0.1.0 is
  // unsupported, whereas a repeated key, or bytes after the record such as a NUL, make it
  // unreadable, even if the last version given is the right one.
  const Case cases[] = {
      {"EXTSTATE\tVOSTEL\tstatus\t" + record, ""},
      {"EXTSTATE\tVOSTEL\tstatus\t" + record + "\r\n", ""},
      {"EXTSTATE\tVOSTEL\tstatus\t" + record + "\n\n\r", ""},
      {"EXTSTATE\tVOSTEL\tstatus", "Divodovo-script ontbreekt in Reaper"},
      {"", "Divodovo-script ontbreekt in Reaper"},
      {"EXTSTATE\tVOSTEL\tstatus\t", "Divodovo-script geeft nog geen status"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":", "Divodovo-script geeft nog geen status"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":\"0.2.0\"}", "Divodovo-scriptversie wordt niet ondersteund"},
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":1}", "Divodovo-scriptversie wordt niet ondersteund"},
      {"EXTSTATE\tVOSTEL\tstatus\t[\"0.1.0\"]", "Divodovo-scriptversie wordt niet ondersteund"},
      // Only one JSON text, read strictly.
      {"EXTSTATE\tVOSTEL\tstatus\t{\"version\":\"0.2.0\",\"version\":\"0.1.0\"}",
       "Divodovo-script geeft nog geen status"},
      {"EXTSTATE\tVOSTEL\tstatus\t" + record + std::string("\0x", 2),
       "Divodovo-script geeft nog geen status"},
  };
  for (const auto& c : cases) {
    auto status = read_status(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(status) << c.body;
      EXPECT_EQ((*status)["note"], "a\tb");
    } else {
      ASSERT_FALSE(status) << c.body;
      EXPECT_EQ(status.error(), c.error) << c.body;
    }
  }
}

// The record travels into the state, which is copied and written for every poll of the page.
class StatusThroughTheRecorder : public testing::RecorderTest {};

// Too deep a record is refused as a whole; one at the permitted depth arrives unchanged.
TEST_F(StatusThroughTheRecorder, ARecordNestedPastTheLimitNeverReachesTheState) {
  start();
  follow_and_connect();
  const std::string deep = std::string(8000, '[') + std::string(8000, ']');
  // The version is correct, so the nesting alone causes the refusal.
  reaper.set_status_body("EXTSTATE\tVOSTEL\tstatus\t{\"version\":\"0.1.0\",\"note\":" + deep + "}\n");
  ASSERT_TRUE(state_becomes([](const Json& s) {
    return s["network_error"] == "Divodovo-script geeft nog geen status";
  })) << state()["network_error"];
  EXPECT_FALSE(state()["remote"].contains("note"));

  // Within the limit the record travels whole: 63 arrays inside the record's object.
  Json note = Json::array();
  // Starts at one array and wraps it 62 times, which gives 63; with the record's own object that
  // makes 64 levels.
  for (int i = 1; i < 63; ++i) note = Json::array({std::move(note)});
  reaper.set_extra("note", note);
  // The note is set before the fixed body is lifted, so the first regular status already carries
  // it.
  reaper.clear_status_body();
  ASSERT_TRUE(
      state_becomes([&](const Json& s) { return vostel::json::member(s["remote"], "note") == note; }));
}

// Sends single requests with a client built from the default link settings, without a recorder in
// between.
class HttpGet : public ::testing::Test {
 protected:
  vostel::testing::ReaperPeer peer;
  HttpClient client = *HttpClient::build(LinkSettings{});
  std::string base() const { return peer.address() + ":" + std::to_string(peer.port()); }
  Result<std::string> status() { return get(client, base(), status_path); }
};

TEST_F(HttpGet, BodyLimitsAndEncoding) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: the body comes back
  };
  // The limit is inclusive: 65,536 bytes pass and one more is refused. The byte FF never occurs in
  // UTF-8. An empty body counts as success here; read_status is what turns it into a missing
  // script.
  const Case cases[] = {
      {"65,536 bytes", std::string(65536, 'x'), ""},
      {"65,537 bytes", std::string(65537, 'x'), "Reaper-antwoord te groot"},
      {"a megabyte", std::string(1 << 20, 'x'), "Reaper-antwoord te groot"},
      {"not UTF-8", "EXTSTATE\tVOSTEL\tstatus\t\xff", "Reaper-antwoord ongeldig"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    peer.set_status_body(c.body);
    auto body = status();
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      EXPECT_EQ(*body, c.body) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error(), c.error) << c.name;
    }
  }
}

TEST_F(HttpGet, ErrorStatusesAndSilenceAreUnreachableButARedirectIsAnAnswer) {
  peer.set_http_status(404);
  EXPECT_EQ(status().error(), unreachable);
  peer.set_http_status(500);
  EXPECT_EQ(status().error(), unreachable);

  // The target is a different address, so following it could not produce the status text expected
  // below.
  peer.set_http_status(302, "http://127.0.0.1:1/_/elsewhere");
  auto redirected = status();
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_TRUE(redirected->starts_with("EXTSTATE\tVOSTEL\tstatus\t"));
  // The 404, the 500 and the 302 make one request each, so failures are not retried either.
  EXPECT_EQ(peer.requests().size(), 3u) << "the redirect is not followed";
  peer.clear_http_status();

  peer.set_answer_delay(std::chrono::milliseconds(1500));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(status().error(), unreachable);
  // The answer would take 1500 ms; returning before 1400 shows that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1400));
  // Without this reset the last check could fail through a timeout instead of the refused
  // connection.
  peer.set_answer_delay(std::chrono::milliseconds(0));

  peer.refuse_connections();
  EXPECT_EQ(status().error(), unreachable);
}

TEST_F(HttpGet, NeverGoesThroughAProxyFromTheEnvironment) {
  vostel::testing::ReaperPeer proxy("127.0.0.5");
  const std::string proxy_url = "http://" + proxy.address() + ":" + std::to_string(proxy.port());
  // The no_proxy variables are removed as well, since an inherited exemption for loopback could
  // hide a client that does use the proxy.
  vostel::testing::Environment environment{{"http_proxy", proxy_url},  {"HTTP_PROXY", proxy_url},
                                           {"all_proxy", proxy_url},   {"ALL_PROXY", proxy_url},
                                           {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  // Built after the variables are set, because HTTP libraries may read them when a client is
  // created; the fixture's client already existed.
  HttpClient fresh = *HttpClient::build(LinkSettings{});
  ASSERT_TRUE(get(fresh, base(), status_path));
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace vostel_recorder_core::reaper
