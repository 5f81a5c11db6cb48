#include "http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "peer_io.hpp"
#include "vostel/file_descriptor.hpp"
#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"

namespace vostel::testing::http {
namespace {

// Far above any head the recorder builds; a client that sends more is not one we want to answer.
constexpr std::size_t max_head = 1 << 20;
// Bounds the wait for a client that stops reading, so that shutdown never hangs on it.
constexpr std::chrono::seconds send_timeout{2};
constexpr std::chrono::milliseconds linger{1000};

FileDescriptor listen_on(std::string_view address, std::uint16_t port) {
  auto endpoint = io::loopback(address, port);
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) io::throw_errno("socket");
  // Listening again after a refusal must not trip over connections still in TIME_WAIT.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) io::throw_errno("SO_REUSEADDR");
  if (::bind(fd.get(), endpoint.address(), endpoint.length()) != 0) io::throw_errno("bind");
  if (::listen(fd.get(), 64) != 0) io::throw_errno("listen");
  return fd;
}

std::string_view reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Waits until the descriptor is readable; false when the server stops first or the wait runs out.
bool readable(const FileDescriptor& fd, const FileDescriptor& stop, int timeout_ms) {
  std::array<pollfd, 2> fds{{{fd.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

// False when the server stops before the time comes.
bool hold_until(Clock::time_point when, const FileDescriptor& stop) {
  for (;;) {
    auto now = Clock::now();
    if (now >= when) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now);
    int wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    std::array<pollfd, 1> fds{{{stop.get(), POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The request head, up to and including the blank line; nothing when the client leaves or the server stops.
std::optional<std::string> read_head(const FileDescriptor& fd, const FileDescriptor& stop) {
  std::string head;
  std::array<char, 4096> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > max_head || !readable(fd, stop, -1)) return std::nullopt;
    auto got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    head.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return head;
}

void send_all(const FileDescriptor& fd, std::string_view bytes) {
  timeval wait{};
  wait.tv_sec = send_timeout.count();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  while (!bytes.empty()) {
    auto sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client gave up, as a timed-out client does
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Closing with unread input would reset the connection and could destroy the answer in flight, so the
// server ends its side and waits for the client to close.
void close_gracefully(const FileDescriptor& fd, const FileDescriptor& stop) {
  ::shutdown(fd.get(), SHUT_WR);
  std::array<char, 4096> buffer{};
  auto until = Clock::now() + linger;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!readable(fd, stop, static_cast<int>(left.count()) + 1)) return;
    if (::recv(fd.get(), buffer.data(), buffer.size(), 0) <= 0) return;
  }
}

struct Worker {
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

std::string answer(int code, std::string_view content_type, std::string_view body,
                   std::string_view extra_fields) {
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) + "\r\n";
  if (code != 204) {
    answer += "Content-Type: " + std::string(content_type) + "\r\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  answer += "Connection: close\r\n";
  answer += extra_fields;
  answer += "\r\n";
  if (code != 204) answer += body;
  return answer;
}

std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [field, value] : fields) {
    if (io::same_name(field, name)) found.push_back(value);
  }
  return found;
}

std::optional<Head> parse_head(std::string_view head) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Head parsed;
  parsed.method = line.substr(0, first);
  parsed.target = line.substr(first + 1, second - first - 1);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.fields.emplace_back(field.substr(0, colon), io::trim(field.substr(colon + 1)));
  }
  return parsed;
}

struct Server::Impl {
  std::string address;
  std::uint16_t port = 0;
  std::string thread_name;
  Handler handler;

  std::mutex mutex;
  std::condition_variable changed;  // a listening change was made, or the server stops

  // The acceptor owns the listening socket; callers hand it requests through these.
  bool refused = false;
  bool close_requested = false;
  FileDescriptor incoming;
  bool stopping = false;

  FileDescriptor wake_read, wake_write;  // drained by the acceptor
  FileDescriptor stop_read, stop_write;  // stays readable once the server stops, for every thread
  std::thread acceptor;

  void serve(const FileDescriptor& connection) {
    auto head = read_head(connection, stop_read);
    if (!head) return;
    auto arrival = Clock::now();
    Reply reply;
    try {
      reply = handler(*head, arrival);
    } catch (const std::exception& failure) {
      // A test gave the peer something it cannot write (invalid UTF-8 in JSON, say); show it.
      reply = {answer(500, "text/plain; charset=utf-8", failure.what()), arrival};
    }
    if (!hold_until(reply.not_before, stop_read)) return;
    send_all(connection, reply.bytes);
    close_gracefully(connection, stop_read);
  }

  void adopt_listening_changes(FileDescriptor& listener) {
    std::array<char, 64> buffer{};
    while (::read(wake_read.get(), buffer.data(), buffer.size()) > 0) {
    }
    auto held = lock(mutex);
    // In this order, so that listen_again followed at once by refuse_connections ends refused.
    if (incoming) listener = std::move(incoming);
    if (close_requested) {
      listener.reset();
      close_requested = false;
      changed.notify_all();
    }
  }

  void accept_loop(FileDescriptor listener) {
    set_thread_name(thread_name);
    std::list<Worker> workers;
    for (;;) {
      std::array<pollfd, 3> fds{
          {{stop_read.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}, {-1, POLLIN, 0}}};
      fds[2].fd = listener.get();  // -1 while refusing, which poll skips
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        adopt_listening_changes(listener);
        continue;
      }
      if (fds[2].revents != 0) {
        FileDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
          Worker& worker = workers.emplace_back();
          try {
            worker.thread = std::thread([this, &worker, connection = std::move(connection)] {
              serve(connection);
              worker.done = true;
            });
          } catch (const std::system_error&) {
            workers.pop_back();  // out of threads: this client sees its connection closed
          }
        }
      }
      for (auto it = workers.begin(); it != workers.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        it->thread.join();
        it = workers.erase(it);
      }
    }
    for (auto& worker : workers) worker.thread.join();
  }
};

Server::Server(std::string_view address, std::uint16_t port, std::string thread_name, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  auto listener = listen_on(address, port);
  impl_->address = address;
  impl_->port = io::local_port(listener);
  impl_->thread_name = std::move(thread_name);
  impl_->handler = std::move(handler);
  std::tie(impl_->wake_read, impl_->wake_write) = io::make_pipe();
  std::tie(impl_->stop_read, impl_->stop_write) = io::make_pipe();
  impl_->acceptor = std::thread([impl = impl_.get(), listener = std::move(listener)]() mutable {
    impl->accept_loop(std::move(listener));
  });
}

Server::~Server() {
  {
    auto held = lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  io::poke(impl_->stop_write);
  impl_->acceptor.join();
}

const std::string& Server::address() const {
  return impl_->address;
}

std::uint16_t Server::port() const {
  return impl_->port;
}

void Server::refuse_connections() {
  auto held = lock(impl_->mutex);
  if (impl_->refused) return;
  impl_->refused = true;
  impl_->close_requested = true;
  io::poke(impl_->wake_write);
  impl_->changed.wait(held, [this] { return !impl_->close_requested || impl_->stopping; });
}

void Server::listen_again() {
  auto held = lock(impl_->mutex);
  if (!impl_->refused) return;
  // Once listen() returns the kernel queues connections, so the caller may connect before the acceptor
  // has picked the socket up.
  impl_->incoming = listen_on(impl_->address, impl_->port);
  impl_->refused = false;
  io::poke(impl_->wake_write);
}

}  // namespace vostel::testing::http
