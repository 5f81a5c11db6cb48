/*
 * Supplies the socket, pipe and text helpers beneath the loopback peers. System calls that fail
 * become exceptions through throw_errno, except in poke, where a failed write is ignored.
 */
#include "peer_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "vostel/result.hpp"

namespace vostel::testing::io {

// Call it directly after the failed call, since anything in between may overwrite errno.
void throw_errno(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + system_message(errno));
}

net::Endpoint ipv4(std::string_view address, std::uint16_t port) {
  auto endpoint = net::Endpoint::ipv4(address, port);
  if (!endpoint) throw std::runtime_error(endpoint.error() + ": " + std::string(address));
  return *endpoint;
}

net::Endpoint loopback(std::string_view address, std::uint16_t port) {
  auto endpoint = ipv4(address, port);
  if (!endpoint.is_loopback()) throw std::runtime_error("not a loopback address: " + std::string(address));
  return endpoint;
}

// Asks the kernel, which is how the real port is learned after binding to port 0.
std::uint16_t local_port(const FileDescriptor& fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) throw_errno("getsockname");
  return net::Endpoint::from(reinterpret_cast<const sockaddr*>(&local), length).port();
}

std::pair<FileDescriptor, FileDescriptor> make_pipe() {
  // Non-blocking ends keep poke from hanging on a full pipe and let a reader drain it until
  // nothing is left.
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void poke(const FileDescriptor& write_end) {
  // A full pipe is already readable, which is all a signal needs.
  [[maybe_unused]] auto written = ::write(write_end.get(), "x", 1);
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // Text of blanks alone has no first character to cut from.
  if (first == std::string_view::npos) return {};
  // For "  a b\t" first is 2 and the last is 4, so 3 characters remain: "a b".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, independent of the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace vostel::testing::io
