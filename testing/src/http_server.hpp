#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The small HTTP/1.1 server under the loopback peers: one connection per request, answered and closed.
namespace vostel::testing::http {

using Clock = std::chrono::steady_clock;

struct Reply {
  std::string bytes;               // the whole answer, head and body
  Clock::time_point not_before{};  // held back until then
};

// A whole answer with "Connection: close". A 204 carries neither a length nor a body, as HTTP wants it.
std::string answer(int code, std::string_view content_type, std::string_view body,
                   std::string_view extra_fields = {});

struct Head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // values without surrounding blanks

  // Every value of one field, in arrival order; the name is compared without regard to case.
  std::vector<std::string> values(std::string_view name) const;
};

// Nothing when the request line lacks a method or a target.
std::optional<Head> parse_head(std::string_view head);

class Server {
 public:
  // Gets the request head (up to and including the blank line) and its arrival time. A handler that
  // throws gets its message back as a 500 at once.
  using Handler = std::function<Reply(std::string_view head, Clock::time_point arrival)>;

  // Listens on the loopback address; port 0 takes an ephemeral one. Throws std::runtime_error when it cannot,
  // and for any address outside loopback.
  Server(std::string_view address, std::uint16_t port, std::string thread_name, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Answers still held back are dropped, and every connection is closed.
  ~Server();

  const std::string& address() const;
  std::uint16_t port() const;

  // Closes the listening socket, so that connections are refused, and returns once it is closed.
  void refuse_connections();
  // Listens again on the same address and port. Throws std::runtime_error when the port was taken meanwhile.
  void listen_again();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostel::testing::http
