#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "socket.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/uuid.hpp"
#include "vostel/values.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_network::companion {

struct Server::Shared {
  vostel::FileDescriptor listener;
  std::atomic<bool> stop = false;
  std::atomic<int> active = 0;
  wire::Key key{};
  App app = App::recorder;
  WakeCallback wake;
  OpenCallback open;
  QueryCallback query;
};

namespace {

using namespace std::chrono_literals;
using vostel::fail;
using vostel::FileDescriptor;
namespace json = vostel::json;

constexpr int max_handlers = 4;
constexpr auto accept_pause = 30ms;
constexpr auto request_timeout = 2s;
constexpr auto question_timeout = 5s;
constexpr auto upload_timeout = 40s;
constexpr std::string_view stored_failure = "Appkoppeling niet opgeslagen";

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

// The file holds the key, so it is narrowed to the owner before anything is written into it, also when
// an older file was wider; and it counts as written only when all of it was.
Result<void> write_endpoint(const std::filesystem::path& path, const Endpoint& endpoint) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return fail(std::string(stored_failure));
  if (::fchmod(file.get(), 0600) != 0) return fail("Private appkoppeling ontbreekt");
  if (::ftruncate(file.get(), 0) != 0) return fail(std::string(stored_failure));
  const std::string text = endpoint.to_text();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t now = ::write(file.get(), text.data() + written, text.size() - written);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) return fail(std::string(stored_failure));
    written += static_cast<std::size_t>(now);
  }
  if (::close(file.release()) != 0) return fail(std::string(stored_failure));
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

// The reply to one request, or nothing when the request is refused.
std::optional<Json> answer(Server::Shared& shared, wire::Wire& wire, const Json& message) {
  const Json own = identifier(shared.app);
  if (auto question = Query::from_json(json::member(message, "query"))) {
    if (!query_allowed(shared.app, *question)) return std::nullopt;
    const Json written = question->to_json();
    if (!json::exact_equal(message, Json{{"app", own}, {"query", written}})) return std::nullopt;
    if (shared.stop) return std::nullopt;
    const bool upload = question->kind() == Query::Kind::diagnostic_upload;
    if (!wire.set_io_timeout(upload ? upload_timeout : question_timeout)) return std::nullopt;
    auto value = shared.query(*question);
    if (!value) return Json{{"error", value.error()}};
    return Json{{"app", own}, {"query", written}, {"value", std::move(*value)}};
  }
  const bool open = json::exact_equal(message, Json{{"open", own}});
  if (!open && !json::exact_equal(message, Json{{"wake", own}})) return std::nullopt;
  if (shared.stop) return std::nullopt;
  auto done = open ? shared.open() : shared.wake();
  if (!done) return Json{{"error", done.error()}};
  return Json{{"ready", own}};
}

void handle(const std::shared_ptr<Server::Shared>& shared, FileDescriptor stream) {
  auto wire = wire::Wire::connect_domain(std::move(stream), shared->key, false,
                                         vostel::values::companion_activation_label);
  if (!wire || !wire->set_io_timeout(request_timeout)) return;
  auto message = wire->read();
  if (!message) return;
  std::optional<Json> reply;
  try {
    reply = answer(*shared, *wire, *message);
  } catch (const std::exception&) {
    return;  // a callback that throws gets its connection closed, not the process ended
  }
  if (reply) (void)wire->send(*reply);
}

void start_handler(const std::shared_ptr<Server::Shared>& shared, FileDescriptor stream) {
  ++shared->active;
  try {
    std::thread([shared, stream = std::move(stream)]() mutable {
      handle(shared, std::move(stream));
      --shared->active;
    }).detach();
  } catch (const std::system_error&) {
    --shared->active;  // no thread, no slot; the connection closes with the lambda
  }
}

void listen(const std::shared_ptr<Server::Shared>& shared) {
  while (!shared->stop) {
    auto accepted = socket::accept(shared->listener);
    if (!accepted) {
      // The pause ends early when a connection arrives, so a question does not wait out the 30 ms;
      // after any other accept error it is a plain sleep, so that the loop never spins.
      if (accepted.error() == vostel::system_message(EAGAIN) ||
          accepted.error() == vostel::system_message(EWOULDBLOCK)) {
        socket::wait_readable(shared->listener, accept_pause);
      } else {
        std::this_thread::sleep_for(accept_pause);
      }
      continue;
    }
    if (!accepted->loopback) continue;
    if (shared->active >= max_handlers) continue;  // no queue: the connection simply closes
    start_handler(shared, std::move(accepted->stream));
  }
}

}  // namespace

Result<Server> Server::start_with_query(const std::filesystem::path& data_dir, App app, WakeCallback wake,
                                        OpenCallback open, QueryCallback query) {
  auto listener = socket::listen_loopback();
  if (!listener) return fail("Appkoppeling kon niet starten");
  if (!socket::set_nonblocking(*listener)) return fail("Appkoppeling niet beschikbaar");
  auto key = new_key();
  if (!key) return fail("Appkoppeling kon niet starten");
  auto port = socket::local_port(*listener);
  if (!port) return fail("Apppoort ontbreekt");
  // An empty folder is the working folder, which is there already.
  if (!data_dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail("Appopslag ontbreekt");
  }
  const auto path = data_dir / endpoint_file_name;
  if (auto written = write_endpoint(path, Endpoint{app, *port, *key}); !written) {
    return std::unexpected(written.error());
  }

  auto shared = std::make_shared<Shared>();
  shared->listener = std::move(*listener);
  shared->key = *key;
  shared->app = app;
  shared->wake = std::move(wake);
  shared->open = std::move(open);
  shared->query = std::move(query);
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
  if (listener_.joinable()) listener_.join();
  remove_own_endpoint(endpoint_path_, shared_->key);
  shared_.reset();
}

}  // namespace vostel_network::companion
