/*
 * Plays an HTTP proxy on a loopback port: a plain request gets a configured reply, a CONNECT
 * becomes a byte tunnel to a loopback target or is refused, and both are recorded. One acceptor
 * thread gives each connection a worker thread; settings, records and the worker list are shared
 * under one mutex. Each wait for input also polls the stop pipe, which is never drained, so a
 * single poke ends them all.
 */
#include "vostel_testing/gateway_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "peer_io.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/lock.hpp"
#include "vostel_testing/temp_dir.hpp"

namespace vostel::testing {
namespace {

constexpr std::size_t max_head = 65536;

// False when the stop pipe fired first.
bool wait_readable(int fd, const FileDescriptor& stop) {
  std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}}};
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    // Stop wins when both are ready. A hang-up or error on fd counts as readable, so the recv that
    // follows reports it.
    return ready > 0 && fds[1].revents == 0;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed connection an
    // error instead of a SIGPIPE that ends the process.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

// The threads use this through a bare pointer, so they must be joined before it is destroyed.
struct GatewayPeer::Impl {
  FileDescriptor listener;
  std::uint16_t port = 0;
  std::pair<FileDescriptor, FileDescriptor> stop = io::make_pipe();
  std::thread acceptor;

  // Guards the fields below; those above are set up by the constructor.
  mutable std::mutex mutex;
  std::list<std::thread> workers;
  // No value means silence: the request is recorded, nothing is sent and the connection is held.
  std::optional<std::string> probe_reply =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"available\":true}");
  bool keep_open = false;
  std::optional<std::string> connect_refusal;
  std::vector<std::string> probes;
  std::vector<Connect> connects;

  void accept_loop() {
    for (;;) {
      if (!wait_readable(listener.get(), stop.first)) return;
      FileDescriptor client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // Finished workers stay in the list until the destructor joins them.
      auto held = lock(mutex);
      workers.emplace_back([this, fd = std::move(client)]() mutable { serve(std::move(fd)); });
    }
  }

  // Holds a connection until the peer stops or the client leaves.
  void hold(const FileDescriptor& client) {
    std::array<char, 4096> buffer{};
    while (wait_readable(client.get(), stop.first)) {
      if (::recv(client.get(), buffer.data(), buffer.size(), 0) <= 0) return;
    }
  }

  void serve(FileDescriptor client) {
    std::string head;
    std::array<char, 4096> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Checked before each read, so a head can grow to 65536 + 4096 bytes before it is given up.
      if (head.size() > max_head || !wait_readable(client.get(), stop.first)) return;
      const auto got = ::recv(client.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // One recv may bring bytes from beyond the blank line, which belong to the tunnel: of "CONNECT
    // ...\r\n\r\nabc", rest gets "abc". It must be copied before the resize cuts it off.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n") + 4);
    if (head.starts_with("CONNECT ")) return tunnel(std::move(client), head, rest);

    std::optional<std::string> reply;
    bool stay = false;
    {
      // Settings are copied under the lock and used after it, so a slow client cannot block the
      // others.
      auto held = lock(mutex);
      probes.push_back(head);
      reply = probe_reply;
      stay = keep_open || !probe_reply;
    }
    if (reply) send_all(client.get(), *reply);
    if (stay) hold(client);
  }

  void tunnel(FileDescriptor client, const std::string& head, const std::string& rest) {
    Connect entry;
    const auto line_end = head.find("\r\n");
    entry.line = head.substr(0, line_end);
    std::string_view fields = std::string_view(head).substr(line_end + 2);
    // The head ends in a blank line, so each line here has its "\r\n" and `end` is always found.
    // The blank line itself has no colon and is skipped.
    while (!fields.empty()) {
      const auto end = fields.find("\r\n");
      const std::string_view line = fields.substr(0, end);
      fields.remove_prefix(end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      entry.fields.emplace_back(std::string(line.substr(0, colon)),
                                std::string(io::trim(line.substr(colon + 1))));
    }
    std::optional<std::string> refusal;
    {
      auto held = lock(mutex);
      connects.push_back(entry);
      refusal = connect_refusal;
    }
    if (refusal) {
      send_all(client.get(), *refusal + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Only loopback targets: "CONNECT 127.x.y.z:PORT HTTP/1.1".
    const auto space = entry.line.find(' ', 8);
    const std::string target = entry.line.substr(8, space - 8);
    const auto colon = target.rfind(':');
    std::uint16_t port = 0;
    std::from_chars(target.data() + colon + 1, target.data() + target.size(), port);
    std::optional<net::Endpoint> address;
    try {
      if (colon != std::string::npos) address = io::loopback(target.substr(0, colon), port);
    } catch (const std::exception&) {
      // Anything but loopback stays unreached.
    }
    FileDescriptor upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A target that is not loopback and one that cannot be reached get the same 502.
    if (!address || !upstream || ::connect(upstream.get(), address->address(), address->length()) != 0) {
      send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Sent before the relay starts, so these early bytes stay ahead of what the client sends
    // later.
    if (!rest.empty() && !send_all(upstream.get(), rest)) return;
    relay(client, upstream);
  }

  // Copies bytes both ways until either side closes or fails, or the peer stops; the end of one
  // direction ends the other as well.
  void relay(const FileDescriptor& a, const FileDescriptor& b) {
    std::array<char, 65536> buffer{};
    std::array<pollfd, 3> fds{{{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}, {stop.first.get(), POLLIN, 0}}};
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const auto got = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        if (!send_all(fds[1 - side].fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
          return;
      }
    }
  }
};

// Gives the first match. A missing field and an empty one both give an empty string; has() tells
// them apart.
std::string GatewayPeer::Connect::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (io::same_name(key, name)) return value;
  }
  return {};
}

bool GatewayPeer::Connect::has(std::string_view name) const {
  return std::ranges::any_of(fields, [&](const auto& field) { return io::same_name(field.first, name); });
}

GatewayPeer::GatewayPeer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the kernel choose a free port, which is read back after the bind. Listening starts
  // before the thread does, so a test can connect as soon as the constructor returns.
  const auto endpoint = io::loopback("127.0.0.1", 0);
  impl_->listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl_->listener) io::throw_errno("socket");
  if (::bind(impl_->listener.get(), endpoint.address(), endpoint.length()) != 0) io::throw_errno("bind");
  if (::listen(impl_->listener.get(), 64) != 0) io::throw_errno("listen");
  impl_->port = io::local_port(impl_->listener);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

GatewayPeer::~GatewayPeer() {
  io::poke(impl_->stop.second);
  // Joined first, so that no worker can be added after the list is taken.
  impl_->acceptor.join();
  std::list<std::thread> workers;
  {
    auto held = lock(impl_->mutex);
    // Moved out so the joins run without the lock: a worker may still need it to record its
    // request, and joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::uint16_t GatewayPeer::port() const {
  return impl_->port;
}

// The bytes go out unchanged, so they must hold the status line and fields too.
void GatewayPeer::set_probe_reply(std::string bytes, bool keep_open) {
  auto held = lock(impl_->mutex);
  impl_->probe_reply = std::move(bytes);
  impl_->keep_open = keep_open;
}

void GatewayPeer::set_probe_silent() {
  auto held = lock(impl_->mutex);
  impl_->probe_reply.reset();
}

// Takes the status line without its line end, such as "HTTP/1.1 403 Forbidden"; tunnel() adds the
// rest.
void GatewayPeer::refuse_connect(std::string status_line) {
  auto held = lock(impl_->mutex);
  impl_->connect_refusal = std::move(status_line);
}

std::vector<std::string> GatewayPeer::probes() const {
  auto held = lock(impl_->mutex);
  return impl_->probes;
}

std::vector<GatewayPeer::Connect> GatewayPeer::connects() const {
  auto held = lock(impl_->mutex);
  return impl_->connects;
}

void GatewayPeer::write_endpoint_file(const std::filesystem::path& home, std::string_view password) const {
  const auto folder = home / "Library" / "Application Support" / "nl.vostel.setlist";
  std::filesystem::create_directories(folder);
  write_file(folder / "gateway-client.json", R"({"port":)" + std::to_string(impl_->port) +
                                                 R"(,"password":")" + std::string(password) + R"("})");
}

}  // namespace vostel::testing
