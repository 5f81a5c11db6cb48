/*
 * Fetches files from an UpdateServer with libcurl over HTTPS and checks the body forms, the
 * certificate and the scripted faults. get() does one transfer with a new handle and returns
 * curl's result beside the HTTP status, as a transfer can fail after a good status.
 */
#include "vostel_testing/update_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace vostel::testing {
namespace {

struct Got {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// Must return the full byte count; curl takes any other number as a write error and aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Got get(const UpdateServer& server, const std::string& path, bool trust) {
  Got got;
  CURL* curl = curl_easy_init();
  const std::string url = "https://" + server.host() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Without this, curl checks against its default authorities, which must not know the test one.
  if (trust) curl_easy_setopt(curl, CURLOPT_CAINFO, server.ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  got.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_easy_cleanup(curl);
  return got;
}

TEST(UpdateServerTest, ServesEachBodyFormOverTrustedTls) {
  UpdateServer server;
  const std::string body(200000, 'x');
  using Body = UpdateServer::Body;
  for (Body form : {Body::whole, Body::chunked, Body::without_length}) {
    server.set("/downloads/file.zip", {.body = body, .form = form});
    const Got got = get(server, "/downloads/file.zip", true);
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
  }
  // One request for each of the three forms.
  EXPECT_EQ(server.count("/downloads/file.zip"), 3u);
  EXPECT_EQ(get(server, "/nothing", true).status, 404);
}

TEST(UpdateServerTest, ItsCertificateIsTrustedOnlyThroughTheTestCa) {
  UpdateServer server;
  server.set("/x", {.body = "x"});
  EXPECT_EQ(get(server, "/x", false).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(UpdateServerTest, BreaksBodiesAsScripted) {
  UpdateServer server;
  using Body = UpdateServer::Body;
  server.set("/dropped", {.body = std::string(1000, 'x'), .form = Body::dropped, .cut_after = 100});
  // Three bytes are sent where ten are announced, so curl reports an incomplete transfer.
  server.set("/longer", {.body = "abc", .declared_length = 10});
  EXPECT_NE(get(server, "/dropped", true).code, CURLE_OK);
  EXPECT_NE(get(server, "/longer", true).code, CURLE_OK);
}

}  // namespace
}  // namespace vostel::testing
