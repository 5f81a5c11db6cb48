// A sibling's status question on loopback (connect, handshake, question, answer) beside a bare loopback
// TCP connect with one echo, both measured in this run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "bench.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/companion_peers.hpp"
#include "vostel_testing/environment.hpp"

namespace vostel_bench {
namespace {

namespace companion = vostel_network::companion;
using vostel::FileDescriptor;

// Shared by both loops and by the echo thread, which accepts exactly this many connections: a
// client making fewer would leave join() waiting.
constexpr int rounds = 500;
constexpr double target_p99_ms = 2.0;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A server that echoes what arrives on each connection until the peer closes it.
std::vector<Clock::duration> bare_round_trips() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port; getsockname then writes the chosen one
  // into `address`, which the clients below connect to.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("bare echo: cannot listen");
  }
  // The thread borrows the descriptor's number while `listener` keeps ownership, so the listener
  // has to stay open until the join.
  std::thread echo([fd = listener.get()] {
    for (int round = 0; round < rounds; ++round) {
      FileDescriptor stream(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      char buffer[64];
      // Each connection gets one recv and at most one send, then closes as `stream` leaves scope.
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE.
      const ssize_t got = ::recv(stream.get(), buffer, sizeof buffer, 0);
      if (got > 0) (void)::send(stream.get(), buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
  });
  std::vector<Clock::duration> times;
  for (int round = 0; round < rounds; ++round) {
    // The time covers creating the socket, connecting, and the ping with its echo; closing the
    // socket falls after the reading is taken.
    const auto start = Clock::now();
    FileDescriptor stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(stream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bare echo: cannot connect");
    }
    char ping[] = "ping";
    char pong[8];
    (void)::send(stream.get(), ping, 4, MSG_NOSIGNAL);
    if (::recv(stream.get(), pong, sizeof pong, 0) != 4) throw std::runtime_error("bare echo: no echo");
    times.push_back(Clock::now() - start);
  }
  echo.join();
  return times;
}

// Times each query from call to answer, one at a time. The sibling is declared before the
// environment override, so the variable naming its data folder is withdrawn before the sibling
// goes away. One failed answer throws and discards the whole run.
std::vector<Clock::duration> companion_round_trips() {
  vostel::testing::SiblingApp recorder(companion::App::recorder);
  recorder.set_answer(vostel::json::Json{{"host", "127.0.0.1"}, {"launcher", {{"configured", true}}}});
  vostel::testing::Environment environment{{"VOSTEL_RECORDER_DATA", recorder.data_dir().string()}};
  std::vector<Clock::duration> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto answer = companion::query(companion::App::recorder, companion::Query::recorder_mac_status());
    times.push_back(Clock::now() - start);
    if (!answer) throw std::runtime_error("companion round trip: " + answer.error());
  }
  return times;
}

}  // namespace

std::vector<Row> companion_round_trip() {
  std::printf("== companion round trip: %d questions\n", rounds);
  std::fflush(stdout);
  // The two series run one after the other, so neither competes with the other for the CPU.
  const auto bare = bare_round_trips();
  const auto asked = companion_round_trips();
  const double p50 = percentile_ms(asked, 50);
  // By nearest rank, p99 of 500 samples is the 495th smallest, so the five slowest rounds cannot
  // move it.
  const double p99 = percentile_ms(asked, 99);
  std::printf("  recorder_mac_status question:  p50 %s ms, p99 %s ms\n", fixed(p50, 3).c_str(),
              fixed(p99, 3).c_str());
  std::printf("  bare TCP connect + echo:       p50 %s ms, p99 %s ms\n\n",
              fixed(percentile_ms(bare, 50), 3).c_str(), fixed(percentile_ms(bare, 99), 3).c_str());
  // Only the p99 row carries a verdict. It compares the unrounded value, so 1.9996 prints as
  // "2.000 ms" and still passes.
  return {
      {"companion round trip p50", fixed(p50, 3) + " ms",
       "bare connect+echo " + fixed(percentile_ms(bare, 50), 3) + " ms", "", std::nullopt},
      {"companion round trip p99", fixed(p99, 3) + " ms", "bare " + fixed(percentile_ms(bare, 99), 3) + " ms",
       "< " + fixed(target_p99_ms, 0) + " ms", p99 < target_p99_ms},
  };
}

}  // namespace vostel_bench
