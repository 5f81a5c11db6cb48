/*
 * Locates a local proxy through a small JSON file in the user's home folder, probes it with a
 * hand-written HTTP request over a raw socket, and uses the reply in two ways. One path turns a
 * client configuration into one that goes through the proxy; the other hands the proxy's own
 * status document to the caller. Both read the file afresh on each call and share the same request
 * builder and socket exchange, so no state is kept between calls. Failures are not raised: the
 * first path returns the configuration as it came, the second returns a JSON object that says the
 * proxy is not available.
 */
#include "vostel_network/gateway.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "vostel/crash_safe_file.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel/utf8.hpp"

namespace vostel_network::gateway {
namespace {

namespace json = vostel::json;
using namespace std::chrono_literals;
using vostel::FileDescriptor;
using Address = vostel::net::Endpoint;

constexpr std::size_t max_endpoint_size = 2048;
constexpr std::size_t max_reply = 8192;
constexpr std::string_view proxy_prefix = "http://";

// The installed setlist app's own data folder. Not the companion data-folder rule: the gateway belongs to
// the installed app, so its data-folder override is not consulted here.
std::optional<std::filesystem::path> setlist_folder() {
  const char* home = std::getenv("HOME");
  // Without HOME there is no folder to look in, and read_endpoint then answers as if no endpoint
  // were stored.
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / "Library" / "Application Support" / "nl.vostel.setlist";
}

bool hexadecimal(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "ADDRESS:PORT" or "[IPV6]:PORT", numeric only.
std::optional<Address> socket_address(std::string_view text) {
  // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
  // "[::1]:8080" splits into "[::1]" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit and reports a number above 65535
  // as an error. Comparing the end pointer refuses trailing text, so "8080/" fails where the
  // number alone would pass.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size())
    return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) {
    // inet_pton needs a terminated string, which a view into the middle of the text is not, hence
    // the copy without brackets.
    const std::string address(host.substr(1, host.size() - 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    return Address::from(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  auto v4 = Address::ipv4(host, port);
  if (!v4) return std::nullopt;
  return *v4;
}

std::optional<Address> proxy_endpoint(const std::string& proxy) {
  if (!std::string_view(proxy).starts_with(proxy_prefix)) return std::nullopt;
  return socket_address(std::string_view(proxy).substr(proxy_prefix.size()));
}

// Only 127.0.0.0/8 and ::1 itself; a mapped IPv4 address does not count.
bool loopback(const Address& endpoint) {
  if (endpoint.address()->sa_family == AF_INET) return endpoint.ipv4_first_byte() == 127;
  if (endpoint.address()->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endpoint.address());
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

// Splits milliseconds into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
// 500000 µs.
timeval as_timeval(std::chrono::milliseconds wait) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(wait.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  return value;
}

// The read and write limits become socket options and so bound one recv or send call, not the
// exchange as a whole. An absent write limit leaves the socket's default in place.
struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;
  std::optional<std::chrono::milliseconds> write;
};

// Opens the socket non-blocking so that poll can bound the wait, then returns it in blocking mode.
// The descriptor object closes the socket on each early return.
std::optional<FileDescriptor> connect_within(const Address& endpoint, std::chrono::milliseconds wait) {
  FileDescriptor fd(::socket(endpoint.address()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), endpoint.address(), endpoint.length()) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; another error is
    // final.
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd entry{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    // poll also reports a socket as writable when the connection was refused, so SO_ERROR has to
    // tell success from failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  // The time-outs below govern the rest; they need a blocking socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// The probe's whole reply, up to the cap; nothing when any step fails, a read time-out included.
std::optional<std::string> exchange(const Address& endpoint, const std::string& request,
                                    const Timeouts& timeouts) {
  auto fd = connect_within(endpoint, timeouts.connect);
  if (!fd) return std::nullopt;
  const timeval read_wait = as_timeval(timeouts.read);
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait) != 0)
    return std::nullopt;
  if (timeouts.write) {
    const timeval write_wait = as_timeval(*timeouts.write);
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &write_wait, sizeof write_wait) != 0)
      return std::nullopt;
  }
  std::string_view left = request;
  while (!left.empty()) {
    // send may take only part of the request, so the loop goes on with what is left. MSG_NOSIGNAL
    // turns a connection closed by the other side into an error instead of a SIGPIPE that would
    // end the process.
    const auto sent = ::send(fd->get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return std::nullopt;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string reply;
  std::array<char, 4096> buffer{};
  while (reply.size() < max_reply) {
    // Asking for no more than the room left keeps the reply at 8192 bytes or fewer. A longer reply
    // is cut off there and still returned, not refused.
    const auto got = ::recv(fd->get(), buffer.data(), std::min(buffer.size(), max_reply - reply.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // Zero bytes means the other side closed the connection, the normal end because the request
    // asks for "Connection: close".
    if (got == 0) break;
    reply.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return reply;
}

// Here on_request is true because an endpoint was read but did not answer usefully;
// transport_status sets it to false when there is no endpoint at all.
json::Json unreachable() {
  return json::Json{{"available", false}, {"error", unreachable_message}, {"on_request", true}};
}

}  // namespace

std::string probe_request(std::string_view password) {
  const std::string credentials = "vostel:" + std::string(password);
  // Base64 writes four characters for each started group of three bytes, and EVP_EncodeBlock adds
  // a terminating zero. A 64-digit password gives 71 bytes of credentials, so 24 groups, 96
  // characters and a buffer of 97; the resize below drops the zero.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "GET /vostel-status HTTP/1.1\r\nProxy-Authorization: Basic " + encoded +
         "\r\nConnection: close\r\n\r\n";
}

std::optional<Endpoint> read_endpoint() {
  const auto folder = setlist_folder();
  if (!folder) return std::nullopt;
  auto content = vostel::files::read_capped(*folder / endpoint_file, max_endpoint_size);
  if (!content || content->refusal != vostel::files::Refusal::none) return std::nullopt;
  auto document = json::parse_strict(content->text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto port = json::as_u16(json::member(*document, "port"));
  const std::string* password = json::as_text(json::member(*document, "password"));
  // Ports below 1024 are refused, zero included, as is a port that does not fit in 16 bits.
  if (!port || *port < 1024 || password == nullptr) return std::nullopt;
  if (password->size() != 64 || !hexadecimal(*password)) return std::nullopt;
  // Only the port comes from the file; the host is fixed to the loopback address.
  return Endpoint{"http://127.0.0.1:" + std::to_string(*port), *password};
}

// Each failed step returns the configuration untouched, so a caller cannot tell from the result
// alone why the proxy was not used.
http::Config configure_kind(http::Config config, bool oxli, bool direct_only) {
  const auto endpoint = read_endpoint();
  if (!endpoint) return config;
  const auto address = proxy_endpoint(endpoint->proxy);
  if (!address || !loopback(*address)) return config;
  const auto reply = exchange(*address, probe_request(endpoint->password), {300ms, 500ms, 500ms});
  // The whole status line must match, so another HTTP version, status or reason phrase counts as
  // no proxy.
  if (!reply || !reply->starts_with("HTTP/1.1 200 OK\r\n")) return config;

  http::Proxy proxy{endpoint->proxy, "vostel", endpoint->password, {}};
  // These headers are meant for the proxy: Client::build puts them in a separate list that goes
  // with CONNECT, not with the request to the server.
  if (direct_only) proxy.headers.emplace_back("x-vostel-direct-only", "1");
  if (oxli) proxy.headers.emplace_back("x-vostel-oxli", "1");
  config.https_proxy = std::move(proxy);
  config.keep_idle_connections = false;
  config.http1_only = true;
  return config;
}

json::Json transport_status() {
  const auto endpoint = read_endpoint();
  if (!endpoint) return json::Json{{"available", false}, {"on_request", false}};
  const auto address = proxy_endpoint(endpoint->proxy);
  if (!address) return unreachable();
  // Waits longer than configure_kind does and sets no write limit.
  const auto reply = exchange(*address, probe_request(endpoint->password), {1000ms, 1000ms, std::nullopt});
  if (!reply || !vostel::utf8::valid(*reply)) return unreachable();
  const auto blank = reply->find("\r\n\r\n");
  if (blank == std::string::npos) return unreachable();
  // Skips the four bytes of the blank line, so only the body is parsed. The status line is not
  // looked at; a body that parses strictly as JSON is passed on as it is.
  auto body = json::parse_strict(std::string_view(*reply).substr(blank + 4));
  if (!body) return unreachable();
  return std::move(*body);
}

}  // namespace vostel_network::gateway
