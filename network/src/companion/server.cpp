#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "seams.hpp"
#include "socket.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/lock.hpp"
#include "vostel/uuid.hpp"
#include "vostel/values.hpp"
#include "vostel/wake.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_network::companion {
namespace {

// A request that passed every check: a permitted question, or a wake or open for this app.
struct Request {
  enum class Kind { question, wake, open };
  Kind kind = Kind::wake;
  std::optional<Query> question;
};

}  // namespace

namespace seams {
std::function<Result<void>(int fd)> endpoint_flush;
}  // namespace seams

struct Server::Shared {
  vostel::FileDescriptor listener;
  std::shared_ptr<const vostel::Wake> stopped;  // readable once the server stops
  std::atomic<bool> stop = false;
  std::atomic<int> active = 0;
  wire::Key key{};
  App app = App::recorder;
  WakeCallback wake;
  OpenCallback open;
  QueryCallback query;
  ServerLimits limits;
  // The handlers: threads started as requests need them, at most four, that then wait for the next one.
  // A thread that waits is woken far sooner than a new one is first run on a busy machine.
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::pair<wire::Wire, Request>> jobs;
  int waiting = 0;
};

namespace {

using namespace std::chrono_literals;
using vostel::fail;
using vostel::FileDescriptor;
using SteadyClock = std::chrono::steady_clock;
namespace json = vostel::json;

constexpr int max_handlers = 4;
constexpr auto accept_pause = 30ms;
// Connections taken per wake of the listener, so that a flood of them cannot starve the ones already in.
constexpr int accepts_per_round = 64;
constexpr auto question_timeout = 5s;
constexpr auto upload_timeout = 40s;

Result<wire::Key> new_key() {
  wire::Key key{};
  for (std::size_t half = 0; half < 2; ++half) {
    auto text = vostel::uuid::new_v4();
    if (!text) return std::unexpected(text.error());
    const auto bytes = vostel::uuid::parse(*text);
    if (!bytes) return fail("Appkoppeling kon niet starten");
    std::copy(bytes->begin(), bytes->end(), key.begin() + static_cast<std::ptrdiff_t>(half * bytes->size()));
  }
  return key;
}

// A new file beside the old one, private from its creation, renamed over it once it is whole: a reader
// never sees half a key, one that opened the old file keeps the old key, and whatever sits at the name
// (a pipe, say) is replaced without being opened.
Result<void> write_endpoint(const std::filesystem::path& path, const Endpoint& endpoint) {
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp creates the file 0600, whatever the file-creation mask.
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return fail(std::string(endpoint_not_stored));
  const auto discard = [&] {
    file.reset();
    (void)::unlink(temporary.c_str());
    return fail(std::string(endpoint_not_stored));
  };
  const std::string text = endpoint.to_text();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t now = ::write(file.get(), text.data() + written, text.size() - written);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) return discard();
    written += static_cast<std::size_t>(now);
  }
  const auto flushed =
      seams::endpoint_flush ? seams::endpoint_flush(file.get()) : vostel::files::full_flush(file.get());
  if (!flushed) return discard();
  if (::close(file.release()) != 0) return discard();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard();
  return {};
}

// Removes the endpoint file only while it still holds this key: a newer instance may have rewritten it.
void remove_own_endpoint(const std::filesystem::path& path, const wire::Key& key) {
  auto content = vostel::files::read_capped(path, endpoint_size_limit);
  if (!content || content->refusal != vostel::files::Refusal::none) return;
  const auto stored = Endpoint::from_text(content->text);
  if (!stored || stored->key != key) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<Request> screen(const Server::Shared& shared, const Json& message) {
  const Json own = identifier(shared.app);
  if (auto question = Query::from_json(json::member(message, "query"))) {
    if (!query_allowed(shared.app, *question)) return std::nullopt;
    if (!json::exact_equal(message, Json{{"app", own}, {"query", question->to_json()}})) return std::nullopt;
    return Request{Request::Kind::question, std::move(*question)};
  }
  if (json::exact_equal(message, Json{{"open", own}})) return Request{Request::Kind::open, {}};
  if (json::exact_equal(message, Json{{"wake", own}})) return Request{Request::Kind::wake, {}};
  return std::nullopt;
}

// The reply to one request, or nothing when the server stopped meanwhile.
std::optional<Json> answer(Server::Shared& shared, wire::Wire& wire, Request request) {
  if (shared.stop) return std::nullopt;
  const Json own = identifier(shared.app);
  if (request.kind == Request::Kind::question) {
    const bool upload = request.question->kind() == Query::Kind::diagnostic_upload;
    if (!wire.set_io_timeout(upload ? upload_timeout : question_timeout)) return std::nullopt;
    const Json written = request.question->to_json();
    auto value = shared.query(std::move(*request.question));
    if (!value) return Json{{"error", value.error()}};
    return Json{{"app", own}, {"query", written}, {"value", std::move(*value)}};
  }
  auto done = request.kind == Request::Kind::open ? shared.open() : shared.wake();
  if (!done) return Json{{"error", done.error()}};
  return Json{{"ready", own}};
}

void handle(const std::shared_ptr<Server::Shared>& shared, wire::Wire wire, Request request) {
  std::optional<Json> reply;
  try {
    reply = answer(*shared, wire, std::move(request));
  } catch (const std::exception&) {
    return;  // a callback that throws gets its connection closed, not the process ended
  }
  if (reply) (void)wire.send(*reply);
}

void run_handler(const std::shared_ptr<Server::Shared>& shared) {
  auto held = vostel::lock(shared->mutex);
  for (;;) {
    ++shared->waiting;
    shared->work.wait(held, [&] { return shared->stop || !shared->jobs.empty(); });
    --shared->waiting;
    if (shared->stop) {
      shared->active -= static_cast<int>(shared->jobs.size());
      shared->jobs.clear();  // closed without a reply, as a request that comes after the stop
      return;
    }
    auto [wire, request] = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    held.unlock();
    handle(shared, std::move(wire), std::move(request));
    --shared->active;
    held.lock();
  }
}

void start_handler(const std::shared_ptr<Server::Shared>& shared, wire::Wire wire, Request request) {
  ++shared->active;
  auto held = vostel::lock(shared->mutex);
  shared->jobs.emplace_back(std::move(wire), std::move(request));
  // Each waiting thread takes one job; more jobs than waiting threads need one more thread.
  if (shared->jobs.size() > static_cast<std::size_t>(shared->waiting)) {
    try {
      std::thread([shared] { run_handler(shared); }).detach();
    } catch (const std::system_error&) {
      shared->jobs.pop_back();  // no thread, no slot; the connection closes here
      --shared->active;
      return;
    }
  }
  shared->work.notify_one();
}

// A connection the listener keeps until it has proven the key and sent its whole first request.
struct Pending {
  wire::Responder responder;
  SteadyClock::time_point deadline;
};

// Hands a whole first request to a handler, or closes the connection without a reply.
void dispatch(const std::shared_ptr<Server::Shared>& shared, wire::Responder responder, const Json& message) {
  auto request = screen(*shared, message);
  if (!request || shared->stop) return;
  if (shared->active >= max_handlers) return;  // no queue: the connection simply closes
  auto wire = std::move(responder).into_wire();
  if (!wire) return;
  start_handler(shared, std::move(*wire), std::move(*request));
}

// Takes what arrived on one pending connection; false when it is done with (answered or refused).
bool serve(const std::shared_ptr<Server::Shared>& shared, Pending& pending) {
  const bool proven = pending.responder.handshake_done();
  auto message = pending.responder.advance();
  if (!message) return false;
  if (*message) {
    dispatch(shared, std::move(pending.responder), **message);
    return false;
  }
  // From the handshake on, the whole request has its own limit, however the peer spreads its bytes.
  if (!proven && pending.responder.handshake_done()) {
    pending.deadline = SteadyClock::now() + shared->limits.request;
  }
  return true;
}

void accept_some(const std::shared_ptr<Server::Shared>& shared, std::deque<Pending>& pending) {
  for (int round = 0; round < accepts_per_round; ++round) {
    auto accepted = socket::accept(shared->listener);
    if (!accepted) {
      // After an error other than an empty queue (no descriptors left, say) a plain pause, so that the
      // loop never spins.
      if (accepted.error() != vostel::system_message(EAGAIN) &&
          accepted.error() != vostel::system_message(EWOULDBLOCK)) {
        std::this_thread::sleep_for(accept_pause);
      }
      return;
    }
    if (!accepted->loopback) continue;
    if (pending.size() >= std::max<std::size_t>(shared->limits.pending, 1)) {
      // The oldest that has not proven the key has waited longest for nothing; a flood of keyless
      // connections never pushes out one that has.
      auto oldest = std::find_if(pending.begin(), pending.end(),
                                 [](const Pending& one) { return !one.responder.handshake_done(); });
      pending.erase(oldest == pending.end() ? pending.begin() : oldest);
    }
    Pending one{
        wire::Responder(std::move(accepted->stream), shared->key, vostel::values::companion_activation_label),
        SteadyClock::now() + shared->limits.handshake};
    // A client sends its first handshake message with its connect, so it is usually here already.
    if (serve(shared, one)) pending.push_back(std::move(one));
  }
}

// Sleeps in poll until a connection arrives, a pending one sends, its deadline comes or the server stops;
// nothing wakes it on a period.
void listen(const std::shared_ptr<Server::Shared>& shared) {
  std::deque<Pending> pending;
  std::vector<pollfd> watched;
  while (!shared->stop) {
    watched.assign({{shared->stopped->fd(), POLLIN, 0}, {shared->listener.get(), POLLIN, 0}});
    for (const auto& one : pending) watched.push_back({one.responder.stream().get(), POLLIN, 0});
    int timeout = -1;
    if (!pending.empty()) {
      const auto first = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a.deadline < b.deadline;
      });
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - SteadyClock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(accept_pause);
      continue;
    }
    if (shared->stop) break;
    const auto now = SteadyClock::now();
    std::deque<Pending> kept;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& one = pending[i];
      if (watched[i + 2].revents != 0 && !serve(shared, one)) continue;
      if (now >= one.deadline) continue;
      kept.push_back(std::move(one));
    }
    pending = std::move(kept);
    if (watched[1].revents != 0) accept_some(shared, pending);
  }
}

}  // namespace

Result<Server> Server::start_with_query(const std::filesystem::path& data_dir, App app, WakeCallback wake,
                                        OpenCallback open, QueryCallback query, ServerLimits limits) {
  auto listener = socket::listen_loopback();
  if (!listener) return fail("Appkoppeling kon niet starten");
  if (!socket::set_nonblocking(*listener)) return fail("Appkoppeling niet beschikbaar");
  auto key = new_key();
  if (!key) return fail("Appkoppeling kon niet starten");
  auto port = socket::local_port(*listener);
  if (!port) return fail("Apppoort ontbreekt");
  auto stopped = vostel::Wake::open_shared();
  if (!stopped) return fail("Appkoppeling kon niet starten");
  // An empty folder is the working folder, which is there already.
  if (!data_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(std::string(folder_missing));
  }
  const auto path = data_dir / endpoint_file_name;
  if (auto written = write_endpoint(path, Endpoint{app, *port, *key}); !written) {
    return std::unexpected(written.error());
  }

  auto shared = std::make_shared<Shared>();
  shared->listener = std::move(*listener);
  shared->stopped = *stopped;
  shared->key = *key;
  shared->app = app;
  shared->wake = std::move(wake);
  shared->open = std::move(open);
  shared->query = std::move(query);
  shared->limits = limits;
  std::thread thread;
  try {
    thread = std::thread([shared] { listen(shared); });
  } catch (const std::system_error&) {
    // Nobody would answer at the published port: take the file back as a stopped server does.
    remove_own_endpoint(path, *key);
    return fail("Appkoppeling kon niet starten");
  }
  return Server(path, *port, std::move(shared), std::move(thread));
}

Server::Server(std::filesystem::path endpoint_path, std::uint16_t port, std::shared_ptr<Shared> shared,
               std::thread listener)
    : endpoint_path_(std::move(endpoint_path)),
      port_(port),
      shared_(std::move(shared)),
      listener_(std::move(listener)) {}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    endpoint_path_ = std::move(other.endpoint_path_);
    port_ = other.port_;
    shared_ = std::move(other.shared_);
    listener_ = std::move(other.listener_);
  }
  return *this;
}

Server::~Server() {
  stop();
}

void Server::stop() {
  if (!shared_) return;
  shared_->stop = true;
  shared_->stopped->signal();
  if (listener_.joinable()) listener_.join();
  { auto held = vostel::lock(shared_->mutex); }
  shared_->work.notify_all();
  remove_own_endpoint(endpoint_path_, shared_->key);
  shared_.reset();
}

}  // namespace vostel_network::companion
