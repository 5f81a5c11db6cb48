#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/lock.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {

// Recent error texts per app, behind one lock. A holder that failed leaves the log refusing every later
// line, so what it held is never half-written into a report.
class Log {
 public:
  void remember(std::string_view app, std::string_view text);
  std::vector<std::string> lines(std::string_view app);
  void mark_failed() { lines_.mark_failed(); }

 private:
  vostel::Guarded<std::map<std::string, std::deque<std::string>, std::less<>>> lines_;
};

// The internet gateway's transport status as diagnose reports show it.
Json gateway_status();

// The network object from this process's state and the gateway's status.
Json network_object(const NetworkState& state, const Json& status);

}  // namespace vostel_network::diagnostics
