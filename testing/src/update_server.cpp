/*
 * Serves scripted answers over HTTPS on a free loopback port and logs the requests that ask for
 * them. The httplib handler passes each GET to Impl::answer, which logs it, looks up its path and
 * sets up a body that is whole, chunked, cut short or held back. Test threads and server threads
 * share the answers, the log and two flags under one mutex. The flags stopping and released, with
 * their condition variable, are what let a waiting body go on, so the destructor sets stopping
 * before it joins.
 */
#include "vostel_testing/update_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vostel/lock.hpp"
#include "vostel_testing/test_ca.hpp"

namespace vostel::testing {
namespace {

constexpr std::size_t block = 65536;

// Writes [from, to) in blocks and gives up as soon as the sink refuses one. 150000 bytes go out as
// 65536, 65536 and 18928; an empty range succeeds without a write.
bool write_range(httplib::DataSink& sink, const std::string& body, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; at += block) {
    if (!sink.write(body.data() + at, std::min(block, to - at))) return false;
  }
  return true;
}

}  // namespace

struct UpdateServer::Impl {
  // Declared before the server, whose initialiser needs the certificate files to exist.
  TestCa ca;
  httplib::SSLServer server{ca.cert_file().c_str(), ca.key_file().c_str()};
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  // Stays set once release_held was called, so later held answers do not wait either.
  bool released = false;
  // Shared and const, so that a response still being sent keeps its answer when set or remove
  // changes the map.
  std::map<std::string, std::shared_ptr<const Answer>> answers;
  std::vector<Request> log;

  // Holds a stalled answer until the server stops.
  void stall() {
    auto held = lock(mutex);
    stopping_changed.wait(held, [&] { return stopping; });
  }

  void wait_for_release() {
    auto held = lock(mutex);
    stopping_changed.wait(held, [&] { return stopping || released; });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const Answer> scripted;
    {
      auto held = lock(mutex);
      Request entry{request.method, request.path, {}};
      for (const auto& [name, value] : request.headers) entry.fields.emplace_back(name, value);
      // Logged before the lookup, so requests that end in a 404 are counted too.
      log.push_back(std::move(entry));
      if (auto found = answers.find(request.path); found != answers.end()) scripted = found->second;
    }
    if (!scripted) {
      response.status = 404;
      return;
    }
    response.status = scripted->status;
    for (const auto& [name, value] : scripted->fields) response.set_header(name, value);
    const auto& body = scripted->body;
    switch (scripted->form) {
      case Body::whole:
        if (!scripted->declared_length) {
          response.set_content(body, scripted->content_type);
          return;
        }
        // httplib calls the provider after this handler has returned, so it holds scripted by
        // value instead of referring to the local body.
        response.set_content_provider(
            static_cast<std::size_t>(*scripted->declared_length), scripted->content_type,
            [scripted](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              const auto& text = scripted->body;
              // With a body of 10 bytes and a declared length of 15, the first call writes bytes 0
              // to 9; the next has offset 10 and end 10 and gives up. A declared length of 4 ends
              // the body after 4 bytes.
              const std::size_t end = std::min(text.size(), offset + length);
              if (offset >= end) return false;  // a shorter body: the connection closes
              return write_range(sink, text, offset, end);
            });
        return;
      case Body::chunked:
        response.set_chunked_content_provider(
            scripted->content_type, [scripted](std::size_t, httplib::DataSink& sink) {
              if (!write_range(sink, scripted->body, 0, scripted->body.size())) {
                return false;
              }
              // Marks the end of the body; without it httplib would call the provider again.
              sink.done();
              return true;
            });
        return;
      case Body::without_length:
        // No length is announced, so the client learns of the end only when the connection closes.
        response.set_content_provider(scripted->content_type,
                                      [scripted](std::size_t, httplib::DataSink& sink) {
                                        if (!write_range(sink, scripted->body, 0, scripted->body.size()))
                                          return false;
                                        sink.done();
                                        return true;
                                      });
        return;
      case Body::held:
        response.set_content_provider(
            body.size(), scripted->content_type,
            [this, scripted](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              const std::size_t cut = std::min(scripted->cut_after, scripted->body.size());
              // With 100 bytes and cut_after 40, the first call sends 0 to 39, the second waits
              // for release_held and sends the rest. A cut at or past the end holds nothing back,
              // since the body is complete by then.
              if (offset < cut) return write_range(sink, scripted->body, offset, cut);
              wait_for_release();
              return write_range(sink, scripted->body, offset, scripted->body.size());
            });
        return;
      case Body::dropped:
      case Body::stalled:
        response.set_content_provider(
            body.size(), scripted->content_type,
            [this, scripted](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              const std::size_t cut = std::min(scripted->cut_after, scripted->body.size());
              if (offset < cut) return write_range(sink, scripted->body, offset, cut);
              // Both forms end in a broken connection after the cut: dropped at once, stalled only
              // when the server stops.
              if (scripted->form == Body::stalled) stall();
              return false;
            });
        return;
    }
  }
};

std::string UpdateServer::Request::field(const std::string& name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [key, value] : fields) {
    // Header names compare without regard to ASCII case. The first match wins, and a missing field
    // gives the same empty string as an empty one.
    if (std::ranges::equal(key, name, {}, lower, lower)) return value;
  }
  return {};
}

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
  if (!impl_->server.is_valid()) throw std::runtime_error("update server: TLS set-up failed");
  // One request per connection, so that stopping never waits for an idle client.
  impl_->server.set_keep_alive_max_count(1);
  impl_->server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    impl_->answer(request, response);
  });
  // Bound before the thread starts, so the port is known and a failure can throw with no thread to
  // join.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("update server: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  {
    auto held = lock(impl_->mutex);
    // Set under the mutex, so a waiter cannot miss it between its check and its sleep. Without it
    // a stalled body would keep its server thread, and the join below, waiting.
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::uint16_t UpdateServer::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}
std::string UpdateServer::host() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}
const std::filesystem::path& UpdateServer::ca_file() const {
  return impl_->ca.ca_file();
}

void UpdateServer::set(const std::string& path, Answer answer) {
  auto held = lock(impl_->mutex);
  impl_->answers[path] = std::make_shared<const Answer>(std::move(answer));
}

void UpdateServer::remove(const std::string& path) {
  auto held = lock(impl_->mutex);
  impl_->answers.erase(path);
}

void UpdateServer::release_held() {
  {
    auto held = lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->stopping_changed.notify_all();
}

std::vector<UpdateServer::Request> UpdateServer::requests() const {
  auto held = lock(impl_->mutex);
  return impl_->log;
}

std::size_t UpdateServer::count(const std::string& path) const {
  auto held = lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->log, [&](const Request& request) { return request.path == path; }));
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    // High half first: a byte of 171 gives 10 and 11, so "ab".
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}

}  // namespace vostel::testing
