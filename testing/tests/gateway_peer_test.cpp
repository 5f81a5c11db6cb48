#include "vostel_testing/gateway_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vostel_testing/raw_http.hpp"

namespace vostel::testing {
namespace {

TEST(GatewayPeerTest, AnswersTheProbeAndLogsIt) {
  GatewayPeer gateway;
  // Content-Length has to match the two bytes of the body "{}".
  gateway.set_probe_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto fd = raw_http::send_request("127.0.0.1", gateway.port(), "GET", "/vostel-status");
  ASSERT_TRUE(fd) << fd.error();
  auto answer = raw_http::read_answer(*fd, std::chrono::seconds(2));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(answer->body, "{}");
  ASSERT_EQ(gateway.probes().size(), 1u);
  EXPECT_TRUE(gateway.probes()[0].starts_with("GET /vostel-status HTTP/1.1\r\n"));
}

TEST(GatewayPeerTest, RefusesToTunnelBeyondLoopback) {
  GatewayPeer gateway;
  auto fd = raw_http::send_request("127.0.0.1", gateway.port(), "CONNECT", "192.0.2.1:443");
  ASSERT_TRUE(fd) << fd.error();
  auto answer = raw_http::read_answer(*fd, std::chrono::seconds(2));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->code, 502);
  ASSERT_EQ(gateway.connects().size(), 1u);
  EXPECT_EQ(gateway.connects()[0].line, "CONNECT 192.0.2.1:443 HTTP/1.1");
}

}  // namespace
}  // namespace vostel::testing
