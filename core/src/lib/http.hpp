#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/result.hpp"

// A plain-HTTP client for the recording Mac: short time-outs, never a proxy, never a redirect, a capped
// body. REAPER's link keeps one for its thread; the launcher builds a new one per request.
namespace vostel_recorder_core::http {

struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;  // the whole request, name resolution included
};

struct Answer {
  long status = 0;  // 0: no answer at all
  bool timed_out = false;
  bool transfer_failed = false;  // an answer started but its body could not be read
  bool too_large = false;        // more than the cap; the body holds cap + 1 bytes
  std::string body;
};

class Client {
 public:
  // A message only when the library cannot give a handle.
  static vostel::Result<Client> build(Timeouts timeouts);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Answer request(const std::string& url, std::string_view method, const std::vector<std::string>& headers,
                 std::size_t body_cap);

 private:
  struct Handle;
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace vostel_recorder_core::http
