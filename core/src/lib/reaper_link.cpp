#include "vostel_recorder_core/reaper_link.hpp"

#include <curl/curl.h>

#include <mutex>

#include "vostel/utf8.hpp"

namespace vostel_recorder_core::reaper {
namespace {

namespace json = vostel::json;
using vostel::fail;

constexpr std::size_t max_body = 65536;

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = max_body + 1 - body.text.size();
  body.text.append(data, std::min(bytes, room));
  if (body.text.size() > max_body) {
    body.too_large = true;
    return 0;  // stop reading: the answer is refused anyway
  }
  return bytes;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpClient::Handle {
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> curl;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::build(const LinkSettings& settings) {
  global_init_once();
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  CURL* curl = handle->curl.get();
  if (curl == nullptr) return fail("HTTP-client kon niet starten");
  bool ok = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            // An empty proxy and "*" for no-proxy keep http_proxy and friends from the environment out.
            curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK;
  if (!ok) return fail("HTTP-client kon niet starten");
  return HttpClient(std::move(handle));
}

Result<std::string> get(HttpClient& client, std::string_view base, std::string_view path) {
  CURL* curl = client.handle_->curl.get();
  const std::string url = "http://" + std::string(base) + "/_/" + std::string(path);
  Body body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0 || status >= 400 || result == CURLE_OPERATION_TIMEDOUT) return fail(std::string(unreachable));
  if (body.too_large) return fail("Reaper-antwoord te groot");
  if (result != CURLE_OK) return fail("Reaper-antwoord onleesbaar");
  if (!vostel::utf8::valid(body.text)) return fail("Reaper-antwoord ongeldig");
  return std::move(body.text);
}

Result<json::Json> read_status(std::string_view body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  std::size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    const std::size_t tab = body.find('\t', start);
    if (tab == std::string_view::npos) return fail("Divodovo-script ontbreekt in Reaper");
    start = tab + 1;
  }
  auto record = json::Json::parse(body.substr(start), nullptr, false);
  if (record.is_discarded()) return fail("Divodovo-script geeft nog geen status");
  const json::Json* version = record.is_object() && record.contains("version") ? &record["version"] : nullptr;
  if (version == nullptr || !version->is_string() || *version != "0.1.0") {
    return fail("Divodovo-scriptversie wordt niet ondersteund");
  }
  return record;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(digits[byte >> 4]);
      encoded.push_back(digits[byte & 0x0f]);
    }
  }
  return encoded;
}

std::string command_path(const json::Json& record) {
  return "SET/EXTSTATE/VOSTEL/cmd/" + percent_encode(json::write_compact(record));
}

std::string heartbeat_path(const json::Json& record) {
  return "SET/EXTSTATE/VOSTEL/heartbeat/" + percent_encode(json::write_compact(record));
}

}  // namespace vostel_recorder_core::reaper
