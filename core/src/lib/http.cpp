/*
 * Sends one blocking HTTP request at a time through a libcurl handle that its Client owns. build
 * sets the options that hold for the handle's whole life; request adds the URL, headers, method
 * and body sink, then turns the outcome into an Answer. Body bytes reach that Answer through
 * collect, which runs inside curl_easy_perform.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vostel_recorder_core::http {
namespace {

struct Sink {
  std::string* body;
  std::size_t cap;
  bool too_large = false;
};

// Keeps at most cap + 1 bytes, the extra one proving the cap was passed. With cap 0 the first body
// byte sets too_large. The subtraction for room cannot wrap, because a body over the cap ends the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = sink.cap + 1 - sink.body->size();
  sink.body->append(data, std::min(bytes, room));
  if (sink.body->size() > sink.cap) {
    sink.too_large = true;
    return 0;  // stop reading: the answer is refused anyway
  }
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

struct Client::Handle {
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> curl;
};

// The moves and destructor are defined here because Handle is incomplete in the header.
Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

vostel::Result<Client> Client::build(Timeouts timeouts) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  CURL* curl = handle->curl.get();
  if (curl == nullptr) return vostel::fail("curl_easy_init");
  const bool ok =
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      // An empty proxy and "*" for no-proxy keep http_proxy and friends from the environment out.
      curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK;
  if (!ok) return vostel::fail("curl_easy_setopt");
  return Client(std::move(handle));
}

Answer Client::request(const std::string& url, std::string_view method,
                       const std::vector<std::string>& headers, std::size_t body_cap) {
  CURL* curl = handle_->curl.get();
  Answer answer;
  Sink sink{&answer.body, body_cap};
  HeaderList list;
  for (const std::string& header : headers) list.list = curl_slist_append(list.list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
  if (method == "POST") {
    // An empty body of stated length 0 keeps libcurl from looking elsewhere for POST data.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    // A reused handle may still be set to POST, so GET is chosen explicitly.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode result = curl_easy_perform(curl);
  // The handle outlives this call but the header list does not, so its pointer must go.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.timed_out = result == CURLE_OPERATION_TIMEDOUT;
  answer.too_large = sink.too_large;
  // Also true when no connection was made; status 0 tells that case apart.
  answer.transfer_failed = result != CURLE_OK && !sink.too_large;
  return answer;
}

}  // namespace vostel_recorder_core::http
