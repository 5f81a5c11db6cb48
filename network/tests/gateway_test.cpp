/*
 * Checks how a client finds the local gateway and routes its requests through it. `read_endpoint`
 * reads port and password from a file under HOME; `configure_kind` then probes that port and sets
 * an HTTPS proxy only after a good answer, otherwise leaving the client direct. `transport_status`
 * sends the same probe but returns the JSON body of the reply. Tests point HOME at a temporary
 * directory and write the endpoint file before calling any of these, since the file is looked up
 * during the call. Peers and servers running locally record what they receive, which shows which
 * side saw which header.
 */
#include "vostel_network/gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vostel_testing/environment.hpp"
#include "vostel_testing/gateway_peer.hpp"
#include "vostel_testing/http_fetch.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/update_server.hpp"

namespace vostel_network::gateway {
namespace {

using vostel::testing::Environment;
using vostel::testing::GatewayPeer;
using vostel::testing::TempDir;
using vostel::testing::UpdateServer;
using vostel::testing::write_file;
namespace json = vostel::json;

// Exactly 64 hexadecimal digits in both cases, so a reader that changed the case would fail the
// equality check on the password.
const std::string password = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
// base64 of "vostel:" and the password, worked out apart from the code.
const std::string basic =
    "Basic dm9zdGVsOjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5QUJDREVGMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=";
// The status when no usable endpoint file exists. It differs from the next value, where a valid
// file was read but the gateway gave no usable answer: there `on_request` is true and an error
// text is added.
const json::Json no_endpoint = {{"available", false}, {"on_request", false}};
const json::Json unreachable = {
    {"available", false}, {"error", "Open Dovedovo om de internetbrug te vinden"}, {"on_request", true}};

// Points HOME at a fresh directory for as long as the object lives. `dir` must stay declared
// before `environment`, because members are initialised in that order and the environment uses its
// path.
struct Home {
  TempDir dir;
  Environment environment{{"HOME", dir.path().string()}};
  std::filesystem::path file() const {
    return dir / "Library/Application Support/nl.vostel.setlist/gateway-client.json";
  }
  void write(const std::string& content) const {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), content);
  }
};

// The port is pasted in unquoted, so callers can produce a negative number, a fraction or quoted
// text as well. The extra key shows that unknown fields do not make a file invalid.
std::string endpoint_text(const std::string& port, const std::string& secret) {
  return R"({"port":)" + port + R"(,"password":")" + secret + R"(","other":[1]})";
}

http::Config plain() {
  return http::Config{};
}

TEST(GatewayTest, ReadsTheEndpointWithinItsRules) {
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
  };
  std::string padded = endpoint_text("1024", password);
  // Trailing spaces are legal in JSON, so this text stays valid at exactly 2,048 bytes. One more
  // space then fails on size alone.
  const std::string at_limit = padded + std::string(2048 - padded.size(), ' ');
  // Accepted are integer ports from 1024 to 65535 and passwords of 64 hexadecimal digits in either
  // case. 1024.0 is refused although its value is whole, because the number must be written as an
  // integer.
  const Case cases[] = {
      {"lowest port, mixed case", endpoint_text("1024", password), true},
      {"upper case", endpoint_text("65535", std::string(64, 'F')), true},
      {"2,048 bytes", at_limit, true},
      {"2,049 bytes", at_limit + " ", false},
      {"not JSON", "{\"port\":1024,", false},
      {"not an object", "[1024]", false},
      {"port 1023", endpoint_text("1023", password), false},
      {"port 65536", endpoint_text("65536", password), false},
      {"negative port", endpoint_text("-1024", password), false},
      {"fractional port", endpoint_text("1024.0", password), false},
      {"port as text", endpoint_text("\"1024\"", password), false},
      {"63 digits", endpoint_text("1024", password.substr(1)), false},
      {"65 digits", endpoint_text("1024", password + "0"), false},
      {"a letter beyond F", endpoint_text("1024", password.substr(1) + "g"), false},
      {"no password", R"({"port":1024})", false},
  };
  for (const auto& c : cases) {
    // A new home per case, so no file is left over from the previous one.
    Home home;
    home.write(c.content);
    const auto endpoint = read_endpoint();
    EXPECT_EQ(endpoint.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(endpoint->proxy.starts_with("http://127.0.0.1:")) << c.name;
    } else {
      // A refused file acts like a missing one: the status does not mention an error, and no proxy
      // is set.
      EXPECT_EQ(transport_status(), no_endpoint) << c.name;
      EXPECT_FALSE(configure_kind(plain(), false, true).https_proxy) << c.name;
    }
  }
  Home home;
  home.write(endpoint_text("1024", password));
  EXPECT_EQ(read_endpoint()->proxy, "http://127.0.0.1:1024");
  EXPECT_EQ(read_endpoint()->password, password);
}

TEST(GatewayTest, WithoutHomeOrFileThereIsNoEndpoint) {
  Home home;
  EXPECT_FALSE(read_endpoint());
  EXPECT_EQ(transport_status(), no_endpoint);
  // Overrides the HOME set by `home` until the end of the test, covering a process that has no
  // HOME at all.
  Environment without{{"HOME", std::nullopt}};
  EXPECT_FALSE(read_endpoint());
}

TEST(GatewayTest, TheProbeIsExactlyItsThreeLines) {
  Home home;
  GatewayPeer gateway;
  gateway.write_endpoint_file(home.dir.path(), password);
  // The file must be written before this call, which reads it and sends the probe. Exactly one
  // probe is expected for one configuration.
  const auto config = configure_kind(plain(), false, false);
  ASSERT_EQ(gateway.probes().size(), 1u);
  // Compared byte for byte: request line, credentials and `Connection: close`, then the blank
  // line. Any added header would fail here.
  EXPECT_EQ(gateway.probes()[0],
            "GET /vostel-status HTTP/1.1\r\nProxy-Authorization: " + basic + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(config.https_proxy);
  EXPECT_EQ(config.https_proxy->address, "http://127.0.0.1:" + std::to_string(gateway.port()));
  EXPECT_EQ(config.https_proxy->user, "vostel");
  EXPECT_EQ(config.https_proxy->password, password);
  // With a gateway in use, idle connections are not kept and the client is held to HTTP/1.1.
  EXPECT_FALSE(config.keep_idle_connections);
  EXPECT_TRUE(config.http1_only);
}

TEST(GatewayTest, AProbeThatFailsLeavesTheClientDirect) {
  struct Case {
    const char* name;
    std::string reply;
    bool keep_open;
  };
  // The start of the reply must match exactly, case included. "HTTP/1.1 200 OK" with only the
  // carriage return is 16 bytes, one short of the full status line. The last case has a correct
  // reply but is refused because the peer does not close the connection.
  const Case cases[] = {
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{}", false},
      {"another status", "HTTP/1.1 503 Service Unavailable\r\n\r\n{}", false},
      {"only 16 bytes", "HTTP/1.1 200 OK\r", false},
      {"empty reply", "", false},
      {"lower case", "http/1.1 200 ok\r\n\r\n", false},
      {"open after the reply", "HTTP/1.1 200 OK\r\n\r\n{}", true},
  };
  for (const auto& c : cases) {
    Home home;
    GatewayPeer gateway;
    gateway.write_endpoint_file(home.dir.path(), password);
    gateway.set_probe_reply(c.reply, c.keep_open);
    EXPECT_FALSE(configure_kind(plain(), false, false).https_proxy) << c.name;
    // A failed probe is not tried again.
    EXPECT_EQ(gateway.probes().size(), 1u) << c.name;
  }
  Home home;
  GatewayPeer silent;
  silent.set_probe_silent();
  silent.write_endpoint_file(home.dir.path(), password);
  // A peer that accepts and says nothing must not block the caller for good; the call has to come
  // back without a proxy.
  EXPECT_FALSE(configure_kind(plain(), false, false).https_proxy);
}

TEST(GatewayTest, NobodyListeningLeavesTheClientDirect) {
  Home home;
  // The peer is destroyed at the end of the inner scope, which leaves a port number that was just
  // in use but has no listener any more.
  std::uint16_t port = 0;
  {
    GatewayPeer gone;
    port = gone.port();
  }
  home.write(endpoint_text(std::to_string(port), password));
  EXPECT_FALSE(configure_kind(plain(), true, true).https_proxy);
  // The file itself is valid, so this is the unreachable status and not the one for a missing
  // endpoint.
  EXPECT_EQ(transport_status(), unreachable);
}

using vostel::testing::Fetched;

// Sends an Accept header with each request, so the tunnel test can check that it reaches the
// server but is absent from the CONNECT request.
Fetched fetch(const http::Config& config, const std::string& url) {
  auto fetched = vostel::testing::fetch(config, url, {"Accept: application/json"});
  EXPECT_TRUE(fetched.built) << fetched.error;
  return fetched;
}

TEST(GatewayTest, HttpsRequestsTunnelThroughTheGatewayWithItsHeaders) {
  struct Case {
    bool oxli;
    bool direct_only;
  };
  // Covers each flag alone and both unset. Each flag should add its own header to the CONNECT
  // request and nothing when it is false.
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    Home home;
    GatewayPeer gateway;
    gateway.write_endpoint_file(home.dir.path(), password);
    UpdateServer server;
    server.set("/downloads/updates.json", {.body = "{}"});
    http::Config config;
    config.ca_file = server.ca_file();
    // Takes the config with its certificate file already set and returns it extended, so settings
    // made beforehand must survive the call.
    config = configure_kind(config, c.oxli, c.direct_only);

    const auto fetched = fetch(config, "https://" + server.host() + "/downloads/updates.json");
    EXPECT_EQ(fetched.outcome, http::Outcome::complete);
    EXPECT_EQ(fetched.body, "{}");
    const auto connects = gateway.connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].line, "CONNECT " + server.host() + " HTTP/1.1");
    EXPECT_EQ(connects[0].field("Proxy-Authorization"), basic);
    EXPECT_EQ(connects[0].has("x-vostel-direct-only"), c.direct_only);
    EXPECT_EQ(connects[0].has("x-vostel-oxli"), c.oxli);
    if (c.direct_only) {
      EXPECT_EQ(connects[0].field("x-vostel-direct-only"), "1");
    }
    if (c.oxli) {
      EXPECT_EQ(connects[0].field("x-vostel-oxli"), "1");
    }
    EXPECT_FALSE(connects[0].has("Accept"));
    // What is meant for the gateway stays with the gateway.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].field("Proxy-Authorization"), "");
    EXPECT_EQ(requests[0].field("x-vostel-direct-only"), "");
    EXPECT_EQ(requests[0].field("Accept"), "application/json");
  }
}

TEST(GatewayTest, HttpRequestsGoDirectlyWhileTheGatewayIsInUse) {
  Home home;
  GatewayPeer gateway;
  gateway.write_endpoint_file(home.dir.path(), password);
  GatewayPeer plain_server;  // answers any plain request as it answers a probe
  http::Config config;
  // Plain http has to be allowed explicitly here; the request could not be sent otherwise. The
  // proxy is for https only, so this one goes straight to its server.
  config.schemes = {"http", "https"};
  config = configure_kind(config, false, false);
  ASSERT_TRUE(config.https_proxy);

  const auto fetched = fetch(config, "http://127.0.0.1:" + std::to_string(plain_server.port()) + "/plain");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(gateway.probes().size(), 1u);  // only the probe itself
  EXPECT_TRUE(gateway.connects().empty());
  ASSERT_EQ(plain_server.probes().size(), 1u);
  EXPECT_TRUE(plain_server.probes()[0].starts_with("GET /plain HTTP/1.1\r\n"));
}

TEST(GatewayTest, ThePasswordNeverShowsWhenTheGatewayRefuses) {
  Home home;
  GatewayPeer gateway;
  gateway.write_endpoint_file(home.dir.path(), password);
  gateway.refuse_connect("HTTP/1.1 407 Proxy Authentication Required");
  UpdateServer server;
  http::Config config;
  config.ca_file = server.ca_file();
  config = configure_kind(config, false, false);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const auto fetched = fetch(config, "https://" + server.host() + "/downloads/updates.json");
  const std::string printed =
      ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fetched.outcome, http::Outcome::no_answer);
  EXPECT_EQ(gateway.connects().size(), 1u);
  EXPECT_EQ(printed.find(password), std::string::npos);
  // The first six characters are "Basic " with its space. Cutting them off searches for the
  // encoded password itself, whatever text stands in front of it.
  EXPECT_EQ(printed.find(basic.substr(6)), std::string::npos);
  // A refused tunnel ends the request: the client does not fall back to a direct connection.
  EXPECT_TRUE(server.requests().empty());
}

TEST(GatewayTest, TheStatusIsTheGatewaysJsonBody) {
  struct Case {
    const char* name;
    std::string reply;
    json::Json expected;
  };
  // Unlike the probe in `configure_kind`, the status line does not matter here: a 503 or an
  // HTTP/1.0 reply still yields its body, and any JSON value will do. A blank line and a complete
  // JSON body are required. An invalid byte in a header spoils the whole reply, even when the body
  // is valid.
  const Case cases[] = {
      {"object",
       "HTTP/1.1 200 OK\r\nX: y\r\n\r\n {\"available\":true,\"mode\":\"wifi\"}\n",
       {{"available", true}, {"mode", "wifi"}}},
      {"another status", "HTTP/1.1 503 Busy\r\n\r\n[1,2]", json::Json::array({1, 2})},
      {"a bare value", "HTTP/1.0 200 OK\r\n\r\ntrue", true},
      {"no blank line", "HTTP/1.1 200 OK\r\n{\"available\":true}", unreachable},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n", unreachable},
      {"not JSON", "HTTP/1.1 200 OK\r\n\r\n{\"available\":", unreachable},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n{}", unreachable},
  };
  for (const auto& c : cases) {
    Home home;
    GatewayPeer gateway;
    gateway.write_endpoint_file(home.dir.path(), password);
    gateway.set_probe_reply(c.reply);
    EXPECT_EQ(transport_status(), c.expected) << c.name;
    ASSERT_EQ(gateway.probes().size(), 1u) << c.name;
    EXPECT_EQ(gateway.probes()[0], "GET /vostel-status HTTP/1.1\r\nProxy-Authorization: " + basic +
                                       "\r\nConnection: close\r\n\r\n");
  }
  Home home;
  GatewayPeer silent;
  silent.set_probe_silent();
  silent.write_endpoint_file(home.dir.path(), password);
  EXPECT_EQ(transport_status(), unreachable);
}

}  // namespace
}  // namespace vostel_network::gateway
