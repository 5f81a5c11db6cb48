/*
 * Wraps one libcurl easy handle as a client that streams a GET response to two callbacks. Building
 * sets the options that hold for the client's whole life; each get then sets the URL, headers,
 * callback data and proxy choice, and runs the transfer to its end. The libcurl callbacks reach
 * the running call through a Transfer on its stack, which also records how far the reply came, and
 * the outcome is worked out from that record. Because the handle and its options are shared by
 * successive calls, a client can run only one get at a time.
 */
#include "vostel_network/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace vostel_network::http {
namespace {

// Up to 64 KiB per piece of body, as the download streams it.
constexpr long body_block = 65536;

// One deleter serves both libcurl types; the overload is picked by the pointer's type.
struct Cleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, Cleanup>;

// Returns null for an empty input as well as for a failed append, so callers check whether the
// input was empty before they treat null as an error.
Slist make_list(const std::vector<std::string>& lines) {
  Slist list;
  for (const std::string& line : lines) {
    // On failure curl_slist_append leaves the old list as it was, and the smart pointer still owns
    // and frees it.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return nullptr;
    (void)list.release();
    // Appending to a list that is not empty returns the same head pointer. Had ownership not been
    // released first, reset would free the very list it is about to hold.
    list.reset(grown);
  }
  return list;
}

// The callback pointers are borrowed from the arguments of get and are valid only while that call
// runs.
struct Transfer {
  CURL* curl = nullptr;
  const OnHead* on_head = nullptr;
  const OnBody* on_body = nullptr;
  bool head_seen = false;
  bool stopped = false;
};

// libcurl passes one header line per call, and the blank line marks the end of a head. Only then
// are the status and length asked for and on_head called. When redirects are followed, the head of
// each redirect reply passes through here too.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") return bytes;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;  // an interim reply; the final one follows
  transfer.head_seen = true;
  Head head;
  head.status = status;
  // libcurl reports -1 when the length is unknown, in which case content_length is left unset.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  if (!(*transfer.on_head)(head)) {
    // Returning fewer bytes than were given makes libcurl abort with a write error. The flag lets
    // get tell this wish of the caller from a real failure.
    transfer.stopped = true;
    return 0;
  }
  return bytes;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!(*transfer.on_body)(std::string_view(data, bytes))) {
    transfer.stopped = true;
    return 0;
  }
  return bytes;
}

// The library's own sockets are not close-on-exec; a program the app starts must not hold a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
#if defined(SOCK_CLOEXEC)
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd < 0 ? CURL_SOCKET_BAD : fd;
#endif
}

}  // namespace

// libcurl stores only the pointer to a header list, so the proxy's list must live as long as the
// handle that uses it. Members are destroyed in reverse order, but the handle performs no transfer
// by then.
struct Client::Handle {
  std::unique_ptr<CURL, Cleanup> curl;
  std::optional<Proxy> https_proxy;
  Slist proxy_headers;
};

// The special members are defined here because Handle is a complete type only in this source. A
// moved-from client holds no handle, so get must not be called on it.
Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(const Config& config) {
  static std::once_flag once;
  // The global set-up must come before the first easy handle, and call_once keeps it to one run
  // when several threads build clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  CURL* curl = handle->curl.get();
  if (curl == nullptr) return vostel::fail("curl_easy_init");

  std::string schemes;
  // Joins the names with commas, as libcurl expects: "http" and "https" become "http,https".
  for (const std::string& scheme : config.schemes) schemes += (schemes.empty() ? "" : ",") + scheme;
  // The chain stops at the first option libcurl refuses, and build then fails as a whole instead
  // of returning a client that lacks a setting. The same protocol list limits both the first URL
  // and redirects.
  bool ok = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, schemes.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(config.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(config.total_timeout.count())) ==
                CURLE_OK &&
            // The proxy's password travels in the CONNECT head; nothing may print it.
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, body_block) == CURLE_OK &&
            // The proxy's CONNECT reply is not the server's head.
            curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK;
  // An empty path keeps libcurl's default certificate store.
  if (ok && !config.ca_file.empty()) {
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str()) == CURLE_OK;
  }
  // FORBID_REUSE closes the connection after each transfer instead of keeping it for the next get.
  if (ok && !config.keep_idle_connections) ok = curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  if (ok && config.http1_only) {
    ok = curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
  }
  if (ok && config.https_proxy) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : config.https_proxy->headers) lines.push_back(name + ": " + value);
    handle->proxy_headers = make_list(lines);
    // CURLHEADER_SEPARATE keeps the two lists apart: proxy headers go only with CONNECT, and
    // request headers do not reach the proxy.
    ok = (lines.empty() || handle->proxy_headers != nullptr) &&
         curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE) == CURLE_OK;
    handle->https_proxy = config.https_proxy;
  }
  if (!ok) return vostel::fail("curl_easy_setopt");
  return Client(std::move(handle));
}

// Yields stopped when a callback returned false, no_answer when no final head arrived, body_failed
// when the transfer broke after the head, and complete otherwise.
Outcome Client::get(const std::string& url, const std::vector<std::string>& headers, const OnHead& on_head,
                    const OnBody& on_body) {
  CURL* curl = handle_->curl.get();
  Transfer transfer{curl, &on_head, &on_body};
  Slist list = make_list(headers);
  if (!headers.empty() && list == nullptr) return Outcome::no_answer;

  // The proxy is used for https URLs only; a plain http URL goes out directly even when a proxy is
  // configured.
  const Proxy* proxy = handle_->https_proxy && url.starts_with("https://") ? &*handle_->https_proxy : nullptr;
  bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  // Options stay on the handle between calls, so both branches set the proxy and its exceptions
  // each time. Otherwise an http request after an https one would still go through the proxy.
  if (proxy != nullptr) {
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, proxy->address.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK &&
         // An empty list: no host bypasses the proxy, whatever NO_PROXY says.
         curl_easy_setopt(curl, CURLOPT_NOPROXY, "") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROXYHEADER, handle_->proxy_headers.get()) == CURLE_OK;
  } else {
    // An empty proxy and "*" keep http_proxy and its kin from the environment out; either alone would,
    // they overlap on purpose.
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK;
  }
  if (!ok) return Outcome::no_answer;

  const CURLcode result = curl_easy_perform(curl);
  // The request's header list is freed when this function returns, so the handle must not keep
  // pointing to it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Checked first because a stop also shows up as a libcurl error and would otherwise read as
  // body_failed.
  if (transfer.stopped) return Outcome::stopped;
  if (!transfer.head_seen) return Outcome::no_answer;
  if (result == CURLE_OK) return Outcome::complete;
  return Outcome::body_failed;
}

}  // namespace vostel_network::http
