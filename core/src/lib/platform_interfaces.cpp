#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <memory>

#include "platform.hpp"

// Linux and macOS list their interfaces the same way.
namespace vostel_recorder_core::platform {

std::vector<std::string> ipv4_broadcasts() {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(first, &::freeifaddrs);
  std::vector<std::string> found;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    // A point-to-point link keeps its peer where a broadcast interface keeps its broadcast address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_BROADCAST) == 0) continue;
    if (entry->ifa_broadaddr == nullptr || entry->ifa_broadaddr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* broadcast = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
    if (::inet_ntop(AF_INET, &broadcast->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::ranges::find(found, text) == found.end()) found.emplace_back(text);
  }
  return found;
}

}  // namespace vostel_recorder_core::platform
