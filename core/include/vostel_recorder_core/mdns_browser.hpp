#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/result.hpp"

namespace vostel_recorder_core::launcher {

// A service the browser found and resolved: its port and the numeric addresses of its host.
struct ResolvedService {
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // IPv4 dotted decimal; other families as the system writes them
};

// A multicast DNS browse for one service type, running from creation until destruction. Shutting down
// never fails as far as the caller is concerned.
class Browser {
 public:
  virtual ~Browser() = default;
  // Waits at most `wait` for the next event. A resolved service, or nothing: another kind of event, or
  // none in time.
  virtual std::optional<ResolvedService> next(std::chrono::milliseconds wait) = 0;
};

// Starts a browse, e.g. for "_vostel-reaper._tcp.local."; a message when browsing cannot start.
using BrowserFactory = std::function<vostel::Result<std::unique_ptr<Browser>>(std::string_view service_type)>;

// The system's DNS-SD service (on Linux through Avahi's compatibility library).
vostel::Result<std::unique_ptr<Browser>> dns_sd_browse(std::string_view service_type);

}  // namespace vostel_recorder_core::launcher
