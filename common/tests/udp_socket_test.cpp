/*
 * Checks endpoint parsing and UDP sockets with real datagrams on loopback. Servers bind port 0 and
 * ask for the endpoint they got, so the tests depend on no fixed port being free.
 */
#include "vostel/udp_socket.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vostel::net {
namespace {

TEST(Endpoint, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.255.0.9", true}, {"10.0.0.1", false}, {"0.0.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(Endpoint::ipv4(c.address, 1)->is_loopback(), c.loopback) << c.address;
  // Only numeric addresses are accepted; a host name isn't looked up.
  EXPECT_FALSE(Endpoint::ipv4("localhost", 1));
}

TEST(UdpSocket, RoundTripOnLoopbackAndTruncation) {
  auto server = UdpSocket::bind(*Endpoint::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(server);
  auto address = server->local_endpoint();
  ASSERT_TRUE(address);
  // A different loopback address from the server's, so the sender check can't pass by reporting
  // the receiver's own address.
  auto client = UdpSocket::bind(*Endpoint::ipv4("127.0.0.2", 0));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_to("hello world", *address));

  // Five bytes for an eleven-byte datagram: receive succeeds with the part that fits.
  std::array<char, 5> small{};
  // Without a limit, a lost datagram would hang the test.
  ASSERT_TRUE(server->set_receive_timeout(std::chrono::seconds(2)));
  auto got = server->receive(small);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 5u);
  EXPECT_EQ(std::string_view(small.data(), 5), "hello");
  EXPECT_EQ(got->sender.host(), "127.0.0.2");
  EXPECT_EQ(got->sender.port(), client->local_endpoint()->port());
}

TEST(UdpSocket, ATakenPortIsRefusedAndNonBlockingReceiveFails) {
  auto first = UdpSocket::bind(*Endpoint::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(first);
  auto second = UdpSocket::bind(*first->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");

  ASSERT_TRUE(first->set_nonblocking(true));
  std::array<char, 8> buffer{};
  // Nothing was sent, so a blocking socket would wait here.
  EXPECT_FALSE(first->receive(buffer));
}

}  // namespace
}  // namespace vostel::net
