#pragma once

#include <string>
#include <vector>

#include "vostel_network/http_client.hpp"

namespace vostel::testing {

struct Fetched {
  bool built = false;  // the client could be made; if not, `error` says why and nothing was asked
  std::string error;
  vostel_network::http::Outcome outcome = vostel_network::http::Outcome::no_answer;
  long status = 0;
  std::string body;
};

// One GET through the app's own HTTP client, the head's status and the whole body kept.
Fetched fetch(const vostel_network::http::Config& config, const std::string& url,
              const std::vector<std::string>& headers = {});

}  // namespace vostel::testing
