/*
 * Runs one GET through the HTTP client and gathers status, body and outcome in one value.
 */
#include "vostel_testing/http_fetch.hpp"

namespace vostel::testing {

namespace http = vostel_network::http;

Fetched fetch(const http::Config& config, const std::string& url, const std::vector<std::string>& headers) {
  Fetched fetched;
  auto client = http::Client::build(config);
  if (!client) {
    fetched.error = client.error();
    return fetched;
  }
  // Tells a request that failed, seen in outcome, from a client that was never built, explained in
  // error.
  fetched.built = true;
  fetched.outcome = client->get(
      url, headers,
      [&](const http::Head& head) {
        fetched.status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        fetched.body += piece;
        return true;
      });
  return fetched;
}

}  // namespace vostel::testing
