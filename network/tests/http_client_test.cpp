/*
 * Checks the limits the HTTP client keeps on its own: it ignores proxies from the environment,
 * refuses plain http by default, leaves redirects to the caller and marks its descriptors
 * close-on-exec. The fixture runs a local HTTPS server and a config that trusts its certificate.
 * Most tests then compare the result of a fetch with what the server or a listener counted,
 * because an outcome alone does not show where a request went.
 */
#include "vostel_network/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vostel_testing/environment.hpp"
#include "vostel_testing/http_fetch.hpp"
#include "vostel_testing/silent_listener.hpp"
#include "vostel_testing/update_server.hpp"

namespace vostel_network::http {
namespace {

using namespace std::chrono_literals;
using vostel::testing::ClosedPort;
using vostel::testing::Environment;
using vostel::testing::SilentListener;
using vostel::testing::UpdateServer;

using vostel::testing::Fetched;

Fetched fetch(const Config& config, const std::string& url) {
  auto fetched = vostel::testing::fetch(config, url);
  EXPECT_TRUE(fetched.built) << fetched.error;
  return fetched;
}

struct Requesting : ::testing::Test {
  UpdateServer server;
  Config config;

  // Runs before each test on a new fixture, so the server's request counts start at zero. The
  // timeouts bound a test whose request gets stuck.
  void SetUp() override {
    config.ca_file = server.ca_file();
    config.connect_timeout = 2s;
    config.total_timeout = 5s;
    server.set("/file", {.body = "inhoud"});
  }
  std::string url(const std::string& path) const { return "https://" + server.host() + path; }
};

// A proxy named in the environment leads nowhere here: a request that took it would fail.
TEST_F(Requesting, AProxyFromTheEnvironmentIsNeverUsed) {
  ClosedPort proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    // The exception lists are cleared too: a `no_proxy` that covers the local host would bypass
    // the proxy and hide a client that does read these variables.
    Environment environment{{name, address}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    const auto fetched = fetch(config, url("/file"));
    EXPECT_EQ(fetched.outcome, Outcome::complete) << name;
    EXPECT_EQ(fetched.body, "inhoud") << name;
  }
  EXPECT_EQ(server.count("/file"), 6u);
}

TEST_F(Requesting, APlainHttpAddressIsRefusedBeforeAnyConnection) {
  SilentListener plain;
  const auto fetched = fetch(config, "http://127.0.0.1:" + std::to_string(plain.port()) + "/file");
  EXPECT_EQ(fetched.outcome, Outcome::no_answer);
  // Zero connections shows that the scheme is checked before a socket is opened; the outcome alone
  // would also fit a server that stayed silent.
  EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(Requesting, ARedirectIsNeverFollowed) {
  for (const int status : {301, 302, 303, 307, 308}) {
    server.set("/moved", {.status = status, .body = "", .fields = {{"Location", url("/file")}}});
    const auto fetched = fetch(config, url("/moved"));
    EXPECT_EQ(fetched.status, status);
    EXPECT_EQ(fetched.body, "") << status;
  }
  // Each Location pointed at this path, so a single followed redirect would show up here.
  EXPECT_EQ(server.count("/file"), 0u);
}

std::set<int> open_descriptors() {
  std::set<int> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    all.insert(std::stoi(entry.path().filename().string()));
  }
  return all;
}

// The connection of a request must not reach a started program.
TEST_F(Requesting, EveryDescriptorOfARequestIsCloseOnExec) {
  // One mebibyte sent in chunks, so the body callback runs while the connection is still open.
  server.set("/large", {.body = std::string(1 << 20, 'x'), .form = UpdateServer::Body::chunked});
  // Taken before the client is built; descriptors that were already open are left out of the
  // check.
  const std::set<int> before = open_descriptors();
  std::vector<std::string> inherited;
  auto client = Client::build(config);
  ASSERT_TRUE(client);
  bool looked = false;
  const auto outcome = client->get(
      url("/large"), {}, [](const Head&) { return true; },
      [&](std::string_view) {
        // The inspection runs once, on the first piece of the body. Returning true keeps the
        // transfer going.
        if (looked) return true;
        looked = true;
        for (const int fd : open_descriptors()) {
          if (before.contains(fd)) continue;
          const int flags = ::fcntl(fd, F_GETFD);
          // Stays 0 when `getsockopt` fails, as it does for a descriptor that is no socket, so
          // such descriptors are still checked.
          int domain = 0;
          socklen_t size = sizeof domain;
          ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
          // The library's own wake-up socket pair is out of our reach; the spawn helper closes it in a child.
          if (domain == AF_UNIX) continue;
          // The update server runs in this process too: its side of the connection is not the client's.
          sockaddr_in local{};
          socklen_t length = sizeof local;
          // The server's end has the server's port as its local port, whereas the client's end has
          // it as the remote port and therefore stays in the check. `sin_port` is in network byte
          // order, hence `ntohs`.
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && domain == AF_INET &&
              ntohs(local.sin_port) == server.port())
            continue;
          // A negative result means the number is already closed, for example the one the
          // directory listing itself used.
          if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            inherited.push_back(
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
          }
        }
        return true;
      });
  EXPECT_EQ(outcome, Outcome::complete);
  // Without this, a callback that never ran would leave the list empty and let the test pass
  // without checking anything.
  EXPECT_TRUE(looked);
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

}  // namespace
}  // namespace vostel_network::http
