/*
 * Speaks HTTP with REAPER's web interface: it fetches a path, reads the script's status out of the
 * answer and builds the paths that carry commands and heartbeats. A caller builds one client and
 * passes it to each request; the body of a status request then goes through read_status. Records
 * travel inside the URL itself, which is why they are written compactly and percent-encoded.
 * Failures come back as text for the page.
 */
#include "vostel_recorder_core/reaper_link.hpp"

#include "http.hpp"
#include "vostel/utf8.hpp"

namespace vostel_recorder_core::reaper {
namespace {

namespace json = vostel::json;
using vostel::fail;

constexpr std::size_t max_body = 65536;

}  // namespace

// Complete before the defaulted moves and destructor below, because unique_ptr needs the full type
// to delete it.
struct HttpClient::Handle {
  http::Client client;
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::build(const LinkSettings& settings) {
  auto client = http::Client::build({settings.connect_timeout, settings.request_timeout});
  if (!client) return fail("HTTP-client kon niet starten");
  return HttpClient(std::make_unique<Handle>(Handle{std::move(*client)}));
}

Result<std::string> get(HttpClient& client, std::string_view base, std::string_view path) {
  const std::string url = "http://" + std::string(base) + "/_/" + std::string(path);
  http::Answer answer = client.handle_->client.request(url, "GET", {}, max_body);
  // Tested first, so an error page or a timeout reads as unreachable whatever its body holds. The
  // checks after it concern answers that did arrive.
  if (answer.status == 0 || answer.status >= 400 || answer.timed_out) return fail(std::string(unreachable));
  if (answer.too_large) return fail("Reaper-antwoord te groot");
  if (answer.transfer_failed) return fail("Reaper-antwoord onleesbaar");
  if (!vostel::utf8::valid(answer.body)) return fail("Reaper-antwoord ongeldig");
  return std::move(answer.body);
}

// The record follows the third tab: in "a\tb\tc\t{...}" `start` ends on the brace. Later tabs are
// left to the JSON reader.
Result<json::Json> read_status(std::string_view body) {
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  std::size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    const std::size_t tab = body.find('\t', start);
    if (tab == std::string_view::npos) return fail("Divodovo-script ontbreekt in Reaper");
    start = tab + 1;
  }
  // The record travels into the state that the page reads: a repeated key or a nesting past the reader's
  // limit is no status.
  auto record = json::parse_strict(body.substr(start));
  if (!record) return fail("Divodovo-script geeft nog geen status");
  // An exact match, so "0.1.1" is refused too.
  if (json::member(*record, "version") != "0.1.0")
    return fail("Divodovo-scriptversie wordt niet ondersteund");
  return record;
}

// Works byte by byte: "é" in UTF-8 becomes %C3%A9, and a slash becomes %2F, so a record cannot add
// segments to the path.
std::string percent_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside `digits`.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                            byte == '~';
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

// A key of its own, so a heartbeat does not overwrite a command.
std::string heartbeat_path(const json::Json& record) {
  return "SET/EXTSTATE/VOSTEL/heartbeat/" + percent_encode(json::write_compact(record));
}

}  // namespace vostel_recorder_core::reaper
