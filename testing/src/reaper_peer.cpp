#include "vostel_testing/reaper_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "vostel/file_descriptor.hpp"
#include "vostel/lock.hpp"
#include "vostel/result.hpp"
#include "vostel/thread_name.hpp"
#include "vostel/udp_socket.hpp"

namespace vostel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view status_target = "/_/GET/EXTSTATE/VOSTEL/status";
constexpr std::string_view cmd_prefix = "/_/SET/EXTSTATE/VOSTEL/cmd/";
constexpr std::string_view heartbeat_prefix = "/_/SET/EXTSTATE/VOSTEL/heartbeat/";

// Far above any path the recorder builds; a client that sends more is not one we want to answer.
constexpr std::size_t max_head = 1 << 20;
// Bounds the wait for a client that stops reading, so that shutdown never hangs on it.
constexpr std::chrono::seconds send_timeout{2};
constexpr std::chrono::milliseconds linger{1000};

[[noreturn]] void throw_errno(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + system_message(errno));
}

FileDescriptor listen_on(std::string_view address, std::uint16_t port) {
  auto endpoint = net::Endpoint::ipv4(address, port);
  if (!endpoint) throw std::runtime_error(endpoint.error());
  // The peer exists for tests, and tests never reach beyond the machine.
  if (!endpoint->is_loopback()) throw std::runtime_error("not a loopback address: " + std::string(address));
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_errno("socket");
  // Listening again after a refusal must not trip over connections still in TIME_WAIT.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw_errno("SO_REUSEADDR");
  if (::bind(fd.get(), endpoint->address(), endpoint->length()) != 0) throw_errno("bind");
  if (::listen(fd.get(), 64) != 0) throw_errno("listen");
  return fd;
}

std::uint16_t local_port(const FileDescriptor& fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) throw_errno("getsockname");
  return net::Endpoint::from(reinterpret_cast<const sockaddr*>(&local), length).port();
}

std::pair<FileDescriptor, FileDescriptor> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
  return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void poke(const FileDescriptor& pipe_end) {
  // A full pipe is already readable, which is all a signal needs.
  [[maybe_unused]] auto written = ::write(pipe_end.get(), "x", 1);
}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'A' + 10;
}
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Strict on purpose: anything the recorder should have encoded, or lower-case hex, makes the value
// unreadable.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_unreserved(text[i])) {
      bytes.push_back(text[i]);
      continue;
    }
    if (text[i] != '%' || i + 2 >= text.size() || !is_upper_hex(text[i + 1]) || !is_upper_hex(text[i + 2])) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return bytes;
}

std::optional<json::Json> decode_record(std::string_view encoded) {
  auto text = percent_decode(encoded);
  if (!text) return std::nullopt;
  auto record = json::parse_strict(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string_view reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string http_answer(int code, std::string_view location, std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) + "\r\n";
  answer += "Content-Type: text/plain; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += "Connection: close\r\n";
  if (!location.empty()) answer += "Location: " + std::string(location) + "\r\n";
  answer += "\r\n";
  answer += body;
  return answer;
}

// Waits until the descriptor is readable; false when the peer stops first or the wait runs out.
bool readable(const FileDescriptor& fd, const FileDescriptor& stop, int timeout_ms) {
  std::array<pollfd, 2> fds{{{fd.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}}};
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

// The request head, up to and including the blank line; nothing when the client leaves or the peer stops.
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
// peer ends its side and waits for the client to close.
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

struct Confirmed {
  std::string client;
  std::uint64_t seq = 0;
  std::string last_error;
};

struct Worker {
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

struct ReaperPeer::Impl {
  std::string address;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // the log grew, a listening change was made, or the peer stops

  // The status record's own members.
  std::string version = "0.1.0";
  std::string state = "idle";
  bool reaper_closing = false;
  bool project_available = true;
  bool audio_fault = false;
  double controller_time = 1.0;
  bool frozen = false;
  std::function<void(const Request&)> command_hook;
  json::Json extras = json::Json::object();
  Confirmed confirmed;

  bool automatic = true;
  std::chrono::milliseconds confirmation_delay{0};
  std::string confirmation_error;
  // Confirmations waiting for their time, published by the first status read at or after it.
  std::multimap<Clock::time_point, Confirmed> due;
  std::optional<Confirmed> last_command;

  std::chrono::milliseconds answer_delay{0};
  std::optional<int> http_code;
  std::string location;
  std::optional<std::string> status_body;

  std::vector<Request> log;

  // The acceptor owns the listening socket; callers hand it requests through these.
  bool refused = false;
  bool close_requested = false;
  FileDescriptor incoming;
  bool stopping = false;

  FileDescriptor wake_read, wake_write;  // drained by the acceptor
  FileDescriptor stop_read, stop_write;  // stays readable once the peer stops, for every thread
  std::thread acceptor;

  json::Json record() const {
    json::Json record = json::Json::object();
    record["version"] = version;
    record["state"] = state;
    record["reaper_closing"] = reaper_closing;
    record["project_available"] = project_available;
    record["audio_fault"] = audio_fault;
    record["controller_time"] = controller_time;
    record["client"] = confirmed.client;
    record["seq"] = confirmed.seq;
    record["last_error"] = confirmed.last_error;
    for (const auto& [key, value] : extras.items()) record[key] = value;
    return record;
  }

  void publish_due(Clock::time_point now) {
    auto end = due.upper_bound(now);
    for (auto it = due.begin(); it != end; ++it) confirmed = it->second;
    due.erase(due.begin(), end);
  }

  void take_command(const std::optional<json::Json>& record, Clock::time_point arrival) {
    if (!record || !record->is_object() || !record->contains("client") || !record->contains("seq")) return;
    const std::string* client = json::as_text(record->at("client"));
    auto seq = json::as_u64(record->at("seq"));
    if (client == nullptr || !seq) return;
    last_command = Confirmed{*client, *seq, {}};
    if (!automatic) return;
    due.emplace(arrival + confirmation_delay, Confirmed{*client, *seq, confirmation_error});
  }

  // Handles one request under the lock and returns the whole answer.
  std::string answer(std::string_view head, Clock::time_point arrival) {
    Request request;
    request.arrival = arrival;
    int code = 200;
    std::string body;
    std::string_view line = head.substr(0, head.find("\r\n"));
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) {
      request.method = line;
      code = 400;
    } else {
      request.method = line.substr(0, first);
      request.path = line.substr(first + 1, second - first - 1);
      std::string_view path = request.path;
      if (path == status_target) {
        request.kind = RequestKind::status;
        publish_due(arrival);
        if (!frozen) controller_time += 1.0;
        body = status_body ? *status_body : status_line(record());
      } else if (path.starts_with(cmd_prefix)) {
        request.kind = RequestKind::cmd;
        request.record = decode_record(path.substr(cmd_prefix.size()));
        take_command(request.record, arrival);
        if (command_hook) command_hook(request);
      } else if (path.starts_with(heartbeat_prefix)) {
        request.kind = RequestKind::heartbeat;
        request.record = decode_record(path.substr(heartbeat_prefix.size()));
      } else {
        code = 404;
      }
    }
    log.push_back(std::move(request));
    changed.notify_all();
    if (http_code) code = *http_code;
    return http_answer(code, http_code ? location : std::string(), body);
  }

  void serve(const FileDescriptor& connection) {
    auto head = read_head(connection, stop_read);
    if (!head) return;
    auto arrival = Clock::now();
    std::string reply;
    {
      auto held = lock(mutex);
      try {
        reply = answer(*head, arrival);
      } catch (const std::exception& failure) {
        // A test put something into the record that cannot be written (invalid UTF-8, say); show it.
        reply = http_answer(500, {}, failure.what());
      }
      changed.wait_until(held, arrival + answer_delay, [this] { return stopping; });
      if (stopping) return;
    }
    send_all(connection, reply);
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
    set_thread_name("reaper-peer");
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

ReaperPeer::ReaperPeer(std::string_view address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto listener = listen_on(address, port);
  impl_->address = address;
  impl_->port = local_port(listener);
  std::tie(impl_->wake_read, impl_->wake_write) = make_pipe();
  std::tie(impl_->stop_read, impl_->stop_write) = make_pipe();
  impl_->acceptor = std::thread([impl = impl_.get(), listener = std::move(listener)]() mutable {
    impl->accept_loop(std::move(listener));
  });
}

ReaperPeer::~ReaperPeer() {
  {
    auto held = lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  poke(impl_->stop_write);
  impl_->acceptor.join();
}

const std::string& ReaperPeer::address() const {
  return impl_->address;
}
std::uint16_t ReaperPeer::port() const {
  return impl_->port;
}

void ReaperPeer::set_version(std::string version) {
  auto held = lock(impl_->mutex);
  impl_->version = std::move(version);
}

void ReaperPeer::set_state(std::string state) {
  auto held = lock(impl_->mutex);
  impl_->state = std::move(state);
}

void ReaperPeer::set_reaper_closing(bool closing) {
  auto held = lock(impl_->mutex);
  impl_->reaper_closing = closing;
}

void ReaperPeer::set_project_available(bool available) {
  auto held = lock(impl_->mutex);
  impl_->project_available = available;
}

void ReaperPeer::set_audio_fault(bool fault) {
  auto held = lock(impl_->mutex);
  impl_->audio_fault = fault;
}

void ReaperPeer::freeze_controller_time(bool frozen) {
  auto held = lock(impl_->mutex);
  impl_->frozen = frozen;
}

void ReaperPeer::set_extra(std::string key, json::Json value) {
  auto held = lock(impl_->mutex);
  impl_->extras[std::move(key)] = std::move(value);
}

void ReaperPeer::on_command(std::function<void(const Request&)> hook) {
  auto held = lock(impl_->mutex);
  impl_->command_hook = std::move(hook);
}

void ReaperPeer::confirm_after(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  impl_->automatic = true;
  impl_->confirmation_delay = delay;
}

void ReaperPeer::confirm_with_error(std::string last_error) {
  auto held = lock(impl_->mutex);
  impl_->confirmation_error = std::move(last_error);
}

void ReaperPeer::never_confirm() {
  auto held = lock(impl_->mutex);
  impl_->automatic = false;
}

bool ReaperPeer::confirm_last(std::string last_error) {
  auto held = lock(impl_->mutex);
  if (!impl_->last_command) return false;
  impl_->confirmed = *impl_->last_command;
  impl_->confirmed.last_error = std::move(last_error);
  return true;
}

void ReaperPeer::refuse_connections() {
  auto held = lock(impl_->mutex);
  if (impl_->refused) return;
  impl_->refused = true;
  impl_->close_requested = true;
  poke(impl_->wake_write);
  impl_->changed.wait(held, [this] { return !impl_->close_requested || impl_->stopping; });
}

void ReaperPeer::listen_again() {
  auto held = lock(impl_->mutex);
  if (!impl_->refused) return;
  // Once listen() returns the kernel queues connections, so the caller may connect before the acceptor
  // has picked the socket up.
  impl_->incoming = listen_on(impl_->address, impl_->port);
  impl_->refused = false;
  poke(impl_->wake_write);
}

void ReaperPeer::set_answer_delay(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  impl_->answer_delay = delay;
}

void ReaperPeer::set_http_status(int code, std::string location) {
  auto held = lock(impl_->mutex);
  impl_->http_code = code;
  impl_->location = std::move(location);
}

void ReaperPeer::clear_http_status() {
  auto held = lock(impl_->mutex);
  impl_->http_code.reset();
  impl_->location.clear();
}

void ReaperPeer::set_status_body(std::string body) {
  auto held = lock(impl_->mutex);
  impl_->status_body = std::move(body);
}

void ReaperPeer::clear_status_body() {
  auto held = lock(impl_->mutex);
  impl_->status_body.reset();
}

std::vector<ReaperPeer::Request> ReaperPeer::requests() const {
  auto held = lock(impl_->mutex);
  return impl_->log;
}

std::vector<ReaperPeer::Request> ReaperPeer::requests(RequestKind kind) const {
  auto held = lock(impl_->mutex);
  std::vector<Request> chosen;
  for (const auto& request : impl_->log) {
    if (request.kind == kind) chosen.push_back(request);
  }
  return chosen;
}

bool ReaperPeer::wait_for(const std::function<bool(const std::vector<Request>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  auto held = lock(impl_->mutex);
  impl_->changed.wait_for(held, timeout, [&] { return impl_->stopping || predicate(impl_->log); });
  return predicate(impl_->log);
}

bool ReaperPeer::wait_for_count(RequestKind kind, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<Request>& log) {
        return static_cast<std::size_t>(std::ranges::count(log, kind, &Request::kind)) >= count;
      },
      timeout);
}

bool ReaperPeer::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for_count(RequestKind::cmd, count, timeout);
}

std::string ReaperPeer::status_line(const json::Json& record) {
  return "EXTSTATE\tVOSTEL\tstatus\t" + json::write_compact(record) + "\n";
}

}  // namespace vostel::testing
