// Runs only under dns_sd_browser_test.sh, which starts a private avahi-daemon on the loopback of a
// namespace of its own and publishes a launcher on 17769 and another service of the same type on 17770.
// The NoDaemon test runs there alone, before the daemon starts.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "vostel_recorder_core/mdns_browser.hpp"

namespace {

using namespace std::chrono_literals;
using vostel_recorder_core::launcher::Browser;
using vostel_recorder_core::launcher::dns_sd_browse;

constexpr const char* service_type = "_vostel-reaper._tcp.local.";

// Every port resolved before the deadline, with the addresses given for it.
std::map<std::uint16_t, std::vector<std::string>> resolve_until(Browser& browser, std::size_t ports,
                                                                std::chrono::milliseconds limit) {
  std::map<std::uint16_t, std::vector<std::string>> found;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (found.size() < ports && std::chrono::steady_clock::now() < deadline) {
    if (auto service = browser.next(50ms)) {
      auto& addresses = found[service->port];
      addresses.insert(addresses.end(), service->addresses.begin(), service->addresses.end());
    }
  }
  return found;
}

bool all_loopback(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return false;
  for (const auto& address : addresses) {
    if (!address.starts_with("127.")) return false;
  }
  return true;
}

TEST(DnsSdBrowser, ResolvesEachPublishedServiceToItsPortAndLoopbackAddress) {
  auto browser = dns_sd_browse(service_type);
  ASSERT_TRUE(browser) << browser.error();

  const auto found = resolve_until(**browser, 2, 10s);

  ASSERT_TRUE(found.contains(17769));
  EXPECT_TRUE(all_loopback(found.at(17769))) << testing::PrintToString(found.at(17769));
  ASSERT_TRUE(found.contains(17770));
  EXPECT_TRUE(all_loopback(found.at(17770))) << testing::PrintToString(found.at(17770));
  EXPECT_EQ(found.size(), 2u);
}

TEST(DnsSdBrowser, StopsWhileLookupsAreInFlightAndTheNextBrowseStillFinds) {
  for (int round = 0; round < 3; ++round) {
    auto interrupted = dns_sd_browse(service_type);
    ASSERT_TRUE(interrupted) << interrupted.error();
    for (int event = 0; event < round; ++event) (void)(*interrupted)->next(50ms);
  }

  auto browser = dns_sd_browse(service_type);
  ASSERT_TRUE(browser) << browser.error();
  EXPECT_TRUE(resolve_until(**browser, 1, 10s).size() >= 1);
}

TEST(DnsSdBrowser, FindsNothingOfAnotherType) {
  auto browser = dns_sd_browse("_vostel-nothing._tcp.local.");
  ASSERT_TRUE(browser) << browser.error();
  EXPECT_TRUE(resolve_until(**browser, 1, 800ms).empty());
}

TEST(DnsSdBrowserNoDaemon, FailsAtOnceWithAMessage) {
  const auto started = std::chrono::steady_clock::now();
  auto browser = dns_sd_browse(service_type);
  ASSERT_FALSE(browser);
  EXPECT_FALSE(browser.error().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
