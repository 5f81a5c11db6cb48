/*
 * Sends a hand-built HTTP/1.1 request over a fresh loopback connection and later reads the answer
 * to its end. The two steps are separate, so a caller can act while the answer is outstanding; the
 * descriptor returned by the first is passed to the second.
 */
#include "vostel_testing/raw_http.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>

#include "vostel/udp_socket.hpp"

namespace vostel::testing::raw_http {

Result<FileDescriptor> send_request(std::string_view address, std::uint16_t port, std::string_view method,
                                    std::string_view path, const Fields& fields) {
  auto endpoint = net::Endpoint::ipv4(address, port);
  if (!endpoint) return fail(endpoint.error());
  // Checked before a socket exists, so nothing is sent beyond the machine.
  if (!endpoint->is_loopback()) return fail("not a loopback address: " + std::string(address));
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno();
  if (::connect(fd.get(), endpoint->address(), endpoint->length()) != 0) return fail_errno();
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: " + std::string(address) + ":" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
  if (method == "POST") request += "Content-Length: 0\r\n";
  request += "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end the process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return fail_errno();
  }
  return fd;
}

Result<Answer> read_answer(const FileDescriptor& fd, std::chrono::milliseconds timeout) {
  timeval wait{};
  // 1500 ms becomes 1 s and 500000 us. The limit holds for each recv and not for the whole answer,
  // and a zero timeout means waiting without limit.
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return fail_errno();
  std::string bytes;
  std::array<char, 8192> buffer{};
  for (;;) {
    auto got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) return fail(errno == EAGAIN ? "timed out" : system_message(errno));
    // The peer's close marks the end of the answer, so one that stays open runs into the timeout.
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return fail("no HTTP answer");
  // The code starts at offset 9, right after "HTTP/1.1 ". The head keeps the line break of its
  // last field, so that the searches below can match any field between two line breaks.
  Answer answer{std::stoi(bytes.substr(9, 3)), bytes.substr(0, end + 2), bytes.substr(end + 4)};
  // A 204 has no length and no body.
  std::string length = answer.code == 204
                           ? std::string()
                           : "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
  // The declared length must equal the bytes received: a body of 5 bytes needs "Content-Length:
  // 5". The search is exact in spelling and case.
  if ((!length.empty() && answer.head.find(length) == std::string::npos) ||
      (length.empty() && (answer.head.find("Content-Length") != std::string::npos || !answer.body.empty())) ||
      answer.head.find("\r\nConnection: close\r\n") == std::string::npos) {
    return fail("bad framing: " + answer.head);
  }
  return answer;
}

}  // namespace vostel::testing::raw_http
