#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/result.hpp"

// The HTTP client of the update check and the update download: a configuration that callers prepare and the
// gateway may extend, and one client built from it for blocking, streamed requests.
namespace vostel_network::http {

using vostel::Result;

// An HTTP proxy reached for https URLs only; http URLs always go directly.
struct Proxy {
  std::string address;  // "http://127.0.0.1:PORT"
  std::string user;
  std::string password;                                      // basic authentication; never logged or shown
  std::vector<std::pair<std::string, std::string>> headers;  // sent to the proxy only
};

struct Config {
  std::vector<std::string> schemes{"https"};  // the URL schemes a request may use
  bool follow_redirects = false;
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's own
  std::chrono::milliseconds total_timeout{0};    // 0: none
  std::filesystem::path ca_file;                 // empty: the system's trusted roots
  std::optional<Proxy> https_proxy;
  bool keep_idle_connections = true;
  bool http1_only = false;
};

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the reply declared it
};

// How a request ended.
enum class Outcome {
  complete,     // the whole body arrived
  no_answer,    // no reply head: no connection, a time-out, a TLS or proxy failure
  body_failed,  // the head came, the body did not arrive whole (a time-out included)
  stopped,      // the caller's callback stopped the transfer
};

// The head callback runs once the final reply head is in; returning false stops the transfer. The body
// callback gets the body in pieces as they arrive; returning false stops it.
using OnHead = std::function<bool(const Head&)>;
using OnBody = std::function<bool(std::string_view)>;

class Client {
 public:
  // A message only when the library cannot give a handle or take the configuration.
  static Result<Client> build(const Config& config);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Outcome get(const std::string& url, const std::vector<std::string>& headers, const OnHead& on_head,
              const OnBody& on_body);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace vostel_network::http
