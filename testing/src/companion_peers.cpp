/*
 * Gives tests both ends of the companion link and a fake process runner. SiblingApp runs
 * companion::Server and RawResponder answers by hand over a wire; both log what arrives and give
 * scripted results, which setters change under the mutex the handlers take. raw_companion is the
 * client side: single questions, and a flood that keeps connections busy. RecordingRunner notes
 * each command and returns a set result instead of starting it. What callbacks and flood threads
 * use is in shared state, which lives as long as its last user.
 */
#include "vostel_testing/companion_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "peer_io.hpp"
#include "peer_log.hpp"
#include "vostel/uuid.hpp"

namespace vostel::testing {

using namespace std::chrono_literals;
using json::Json;
using vostel_network::wire::Key;
using vostel_network::wire::Wire;

struct SiblingApp::State : PeerLog<SiblingApp::Entry> {
  Result<void> wake;
  Result<void> open;
  Result<Json> answer = Json{{"ok", true}};
  bool held = false;
  std::condition_variable released;

  // Logs the call, waits while held, and gives what is scripted for it.
  template <class Pick>
  auto answer_for(Entry entry, Pick pick) {
    // The entry is logged before the wait, so wait_for_calls() can see a held call. The wait gives
    // up the mutex, and pick reads the result only afterwards: a set_wake() during a hold decides
    // the answer of the call already waiting.
    auto held_lock = lock(mutex);
    append(std::move(entry));
    // Capped, so that a forgotten release() does not block a handler for good: after 30 s it
    // answers although still held.
    released.wait_for(held_lock, 30s, [this] { return !held; });
    return pick(*this);
  }
};

SiblingApp::SiblingApp(companion::App app, std::optional<std::filesystem::path> data_dir,
                       companion::ServerLimits limits)
    : state_(std::make_shared<State>()) {
  if (data_dir) {
    data_dir_ = *data_dir;
  } else {
    own_dir_.emplace();
    data_dir_ = own_dir_->path();
  }
  // The callbacks hold the state, not the peer: a handler may still run after the peer is gone.
  auto started = companion::Server::start_with_query(
      data_dir_, app,
      [state = state_] {
        return state->answer_for({Call::wake, {}}, [](State& s) { return s.wake; });
      },
      [state = state_] {
        return state->answer_for({Call::open, {}}, [](State& s) { return s.open; });
      },
      [state = state_](companion::Query question) {
        return state->answer_for({Call::query, std::move(question)}, [](State& s) { return s.answer; });
      },
      limits);
  if (!started) throw std::runtime_error("sibling app: " + started.error());
  server_.emplace(std::move(*started));
}

SiblingApp::~SiblingApp() {
  // Released first: a handler still waiting in answer_for() would otherwise sleep on for up to 30
  // s.
  release();
  server_.reset();
  state_->stop();
}

std::uint16_t SiblingApp::port() const {
  return server_->port();
}

companion::Endpoint SiblingApp::endpoint() const {
  auto content = read_file(server_->endpoint_path());
  auto parsed = companion::Endpoint::from_text(content);
  if (!parsed) throw std::runtime_error("sibling app: unreadable endpoint file");
  return *parsed;
}

void SiblingApp::set_wake(Result<void> result) {
  auto held = lock(state_->mutex);
  state_->wake = std::move(result);
}

void SiblingApp::set_open(Result<void> result) {
  auto held = lock(state_->mutex);
  state_->open = std::move(result);
}

void SiblingApp::set_answer(Result<Json> result) {
  auto held = lock(state_->mutex);
  state_->answer = std::move(result);
}

void SiblingApp::hold() {
  auto held = lock(state_->mutex);
  state_->held = true;
}

void SiblingApp::release() {
  {
    auto held = lock(state_->mutex);
    state_->held = false;
  }
  state_->released.notify_all();
}

std::vector<SiblingApp::Entry> SiblingApp::calls() const {
  return state_->entries();
}

bool SiblingApp::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait_for([count](const std::vector<Entry>& log) { return log.size() >= count; }, timeout);
}

struct RawResponder::Impl : PeerLog<Json> {
  FileDescriptor listener;
  std::pair<FileDescriptor, FileDescriptor> wake_pipe;
  Key key{};
  std::uint16_t port = 0;
  std::optional<Json> reply = Json{{"ok", true}};
  std::thread thread;

  // Serves one connection on the calling thread: handshake, one message, at most one reply. A
  // failed handshake or read logs nothing. With no reply set, the message is still logged and the
  // connection ends unanswered.
  void serve_one(FileDescriptor stream) {
    auto wire = Wire::connect_domain(std::move(stream), key, false, values::companion_activation_label);
    if (!wire || !wire->set_io_timeout(2s)) return;
    auto message = wire->read();
    if (!message) return;
    std::optional<Json> answer;
    {
      // The reply is copied so that the mutex is free during the send, which may wait on a slow
      // client.
      auto held = lock(mutex);
      append(*message);
      answer = reply;
    }
    if (answer) (void)wire->send(*answer);
  }

  void run() {
    for (;;) {
      pollfd ready[2] = {{listener.get(), POLLIN, 0}, {wake_pipe.first.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      // Checked before the listener, so a poke ends the loop even while connections are queued.
      if (ready[1].revents != 0) return;
      FileDescriptor stream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stream) serve_one(std::move(stream));
    }
  }
};

RawResponder::RawResponder(companion::App app, std::filesystem::path data_dir,
                           std::optional<companion::App> file_app)
    : impl_(std::make_unique<Impl>()) {
  impl_->listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto local = io::loopback("127.0.0.1", 0);
  if (!impl_->listener || ::bind(impl_->listener.get(), local.address(), local.length()) != 0 ||
      ::listen(impl_->listener.get(), 16) != 0) {
    io::throw_errno("raw responder: listen");
  }
  impl_->port = io::local_port(impl_->listener);
  for (std::size_t i = 0; i < impl_->key.size(); ++i) impl_->key[i] = static_cast<std::uint8_t>(0xa0 + i);
  impl_->wake_pipe = io::make_pipe();
  std::filesystem::create_directories(data_dir);
  // Written once the socket listens, so a client that reads the file can connect at once, even
  // before the thread runs: the connection waits in the backlog. With file_app set, the file names
  // that app instead of app.
  write_file(data_dir / companion::endpoint_file_name,
             companion::Endpoint{file_app.value_or(app), impl_->port, impl_->key}.to_text());
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RawResponder::~RawResponder() {
  // The poke must come before the join, since run() sleeps in poll without a time limit.
  io::poke(impl_->wake_pipe.second);
  impl_->thread.join();
  impl_->stop();
}

std::uint16_t RawResponder::port() const {
  return impl_->port;
}

const Key& RawResponder::key() const {
  return impl_->key;
}

void RawResponder::reply_with(std::optional<Json> reply) {
  auto held = lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

std::vector<Json> RawResponder::requests() const {
  return impl_->entries();
}

namespace raw_companion {

FileDescriptor connect(std::uint16_t port, std::string_view source) {
  FileDescriptor stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!source.empty()) {
    const auto local = io::ipv4(source, 0);
    if (::bind(stream.get(), local.address(), local.length()) != 0)
      io::throw_errno("raw companion client: bind");
  }
  // Whatever the source, the connection only ever goes to loopback.
  const auto remote = io::loopback("127.0.0.1", port);
  if (!stream || ::connect(stream.get(), remote.address(), remote.length()) != 0) {
    io::throw_errno("raw companion client: connect");
  }
  return stream;
}

// True once the other side has ended or reset the connection. Incoming bytes are read and thrown
// away, so a caller that still needs a reply must not call this first. A timeout of zero gives
// false without looking.
bool closed_within(const FileDescriptor& stream, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd ready{stream.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char sink[256];
    const ssize_t got = ::recv(stream.get(), sink, sizeof sink, MSG_DONTWAIT);
    // recv gives 0 for an orderly close. EAGAIN and EINTR mean nothing to read yet, while other
    // errors, such as ECONNRESET, mean the connection is gone.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

Outcome ask(std::uint16_t port, const Key& key, const Json& message, std::string_view label) {
  return ask_on(connect(port), key, message, label);
}

// The outcome tells how far the exchange got: handshake false means it failed there, handshake
// true with an error means the time-out setting, the send or the read failed, and otherwise reply
// is filled. In ask() a failed connect throws instead.
Outcome ask_on(FileDescriptor stream, const Key& key, const Json& message, std::string_view label) {
  Outcome outcome;
  auto wire = Wire::connect_domain(std::move(stream), key, true, label);
  if (!wire) {
    outcome.error = wire.error();
    return outcome;
  }
  outcome.handshake = true;
  if (auto set = wire->set_io_timeout(10s); !set) {
    outcome.error = set.error();
    return outcome;
  }
  if (auto sent = wire->send(message); !sent) {
    outcome.error = sent.error();
    return outcome;
  }
  auto reply = wire->read();
  if (reply) {
    outcome.reply = std::move(*reply);
  } else {
    outcome.error = reply.error();
  }
  return outcome;
}

namespace {

// A connection that does not throw and gives up after a short wait: a flood runs into full queues.
FileDescriptor try_connect(std::uint16_t port) {
  FileDescriptor stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream) return stream;
  const auto remote = io::loopback("127.0.0.1", port);
  if (::connect(stream.get(), remote.address(), remote.length()) == 0) return stream;
  if (errno != EINPROGRESS) return {};
  pollfd ready{stream.get(), POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  // Writable only means that the attempt is over: a refused connection wakes the poll too, so
  // SO_ERROR tells success (0) from failure.
  if (::poll(&ready, 1, 100) != 1 || ::getsockopt(stream.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    return {};
  }
  return stream;
}

}  // namespace

// Connecting threads open a connection, send nothing and reconnect when it is closed; dripping
// threads send a byte, pause, and go on until it is closed. made_ counts the connections that came
// about, not the attempts.
Flood::Flood(std::uint16_t port, int connecting, int dripping, std::chrono::milliseconds drip_pause)
    : stop_(std::make_shared<std::atomic<bool>>(false)),
      made_(std::make_shared<std::atomic<std::size_t>>(0)) {
  for (int i = 0; i < connecting; ++i) {
    threads_.emplace_back([port, stop = stop_, made = made_] {
      while (!*stop) {
        auto stream = try_connect(port);
        if (!stream) continue;
        ++*made;
        // Silent until the server lets go, then at once the next one.
        while (!*stop && !closed_within(stream, 50ms)) {
        }
      }
    });
  }
  for (int i = 0; i < dripping; ++i) {
    threads_.emplace_back([port, drip_pause, stop = stop_, made = made_] {
      const std::uint8_t header[] = {0x00, 0x30};
      while (!*stop) {
        auto stream = try_connect(port);
        if (!stream) continue;
        ++*made;
        for (std::size_t sent = 0; !*stop; ++sent) {
          // sent counts the bytes of this connection: 0 gives 0x00, 1 gives 0x30, and from 2 on it
          // is 0x42 without end.
          const std::uint8_t byte = sent < 2 ? header[sent] : 0x42;
          // Without MSG_NOSIGNAL, sending on a connection the server has closed would raise
          // SIGPIPE, which by default ends the whole test process.
          if (::send(stream.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
          // Short looks, so that the flood stops promptly.
          bool closed = false;
          // A pause is made of looks of up to 50 ms, so it can run over: 120 ms takes three looks,
          // about 150 ms. With no pause there is no look, and a close shows when the send fails.
          const auto next = std::chrono::steady_clock::now() + drip_pause;
          while (!*stop && !closed && std::chrono::steady_clock::now() < next)
            closed = closed_within(stream, 50ms);
          if (closed) break;
        }
      }
    });
  }
}

Flood::~Flood() {
  *stop_ = true;
  for (auto& thread : threads_) thread.join();
}

}  // namespace raw_companion

struct RecordingRunner::State {
  std::mutex mutex;
  std::vector<Call> calls;
  Result<int> result = 0;
  std::function<void(const std::vector<std::string>&)> action;
};

RecordingRunner::RecordingRunner() : state_(std::make_shared<State>()) {}

void RecordingRunner::set_result(Result<int> result) {
  auto held = lock(state_->mutex);
  state_->result = std::move(result);
}

void RecordingRunner::on_run(std::function<void(const std::vector<std::string>&)> action) {
  auto held = lock(state_->mutex);
  state_->action = std::move(action);
}

process::Runner RecordingRunner::runner() const {
  return [state = state_](const std::vector<std::string>& argv, process::Wait wait) -> Result<int> {
    std::function<void(const std::vector<std::string>&)> action;
    Result<int> result = 0;
    {
      auto held = lock(state->mutex);
      state->calls.push_back(Call{argv, wait});
      action = state->action;
      result = state->result;
    }
    // Run without the mutex, so the action may itself call calls() or set_result(). The result was
    // copied before, so one set by the action counts from the next run.
    if (action) action(argv);
    return result;
  };
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  auto held = lock(state_->mutex);
  return state_->calls;
}

}  // namespace vostel::testing
