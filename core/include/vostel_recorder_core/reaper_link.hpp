#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

namespace vostel_recorder_core {

using vostel::Result;

// How the recorder thread reaches REAPER and how patient it is. Tests shorten the waits.
struct LinkSettings {
  std::uint16_t port = 8080;
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds request_timeout{800};
  std::chrono::milliseconds confirmation_limit{15000};
  // The pause after a pass that stopped at its datagram budget, and between looks at the Mac search.
  std::chrono::milliseconds pass_sleep{20};
  // Status polls while following or while a command is unconfirmed, and otherwise.
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds idle_poll_interval{1000};
  // The script counts as alive while its controller_time changed within this window.
  std::chrono::milliseconds alive_window{3000};
  std::chrono::milliseconds heartbeat_interval{2000};
};

namespace reaper {

inline constexpr std::string_view status_path = "GET/EXTSTATE/VOSTEL/status";
inline constexpr std::string_view unreachable =
    "Reaper niet bereikbaar. Controleer Mac, wifi en webbediening op poort 8080";

// One HTTP client for the recorder thread: plain HTTP, short time-outs, no proxy, no redirects.
class HttpClient {
 public:
  static Result<HttpClient> build(const LinkSettings& settings);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  friend Result<std::string> get(HttpClient& client, std::string_view base, std::string_view path);
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// GET "http://{base}/_/{path}": the body text, or the user's message for what went wrong.
Result<std::string> get(HttpClient& client, std::string_view base, std::string_view path);

// The script's status record out of a status answer.
Result<vostel::json::Json> read_status(std::string_view body);

// Bytes outside A-Z a-z 0-9 - . _ ~ become %XX with upper-case hex digits.
std::string percent_encode(std::string_view bytes);

std::string command_path(const vostel::json::Json& record);
std::string heartbeat_path(const vostel::json::Json& record);

}  // namespace reaper
}  // namespace vostel_recorder_core
