/*
 * Plays the launcher's side of a signed HTTP exchange on loopback and logs what reaches it. The
 * server hands each request head to Impl::serve, which holds the shared mutex while the request is
 * parsed, routed, checked against the pairing key, answered and logged. The setters change the
 * state behind that same mutex, so a change applies to requests handled afterwards. Waiting and
 * log queries go through the PeerLog base. Construction validates the pairing before it listens,
 * and destruction wakes waiters before it stops the server.
 */
#include "vostel_testing/launcher_peer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "http_server.hpp"
#include "peer_log.hpp"
#include "vostel/lock.hpp"
#include "vostel/uuid.hpp"
#include "vostel/values.hpp"

namespace vostel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the whole request target, so a target with a query string after the path gets a
// 404.
constexpr std::string_view health_path = "/health";
constexpr std::string_view start_path = "/v1/reaper/start";
constexpr std::string_view protocol = "vostel-reaper-launch-1";

// Checks the form only; the digits are never decoded, and either case is accepted.
bool is_hex_key(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Our own HMAC, straight from OpenSSL, so that the recorder's proofs are checked against a second
// implementation rather than against themselves.
std::string proof(std::string_view key, std::string_view message, bool upper_case = false) {
  // Room for the largest digest OpenSSL produces; SHA-256 fills 32 bytes of it, and length tells
  // how many count.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The key goes in as its text, so a 64-digit key is 64 bytes of HMAC key and not 32 decoded
  // ones. Two keys that differ only in letter case therefore give different proofs.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  std::string_view digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  // Two digits for each byte, high half first: 0xA7 gives digits[10] and digits[7], so "a7", or
  // "A7" in upper case. The 32 bytes become 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 15]);
  }
  return text;
}

// The signed text puts one part on each line with no newline at the end: "a", "b" and "c" become
// "a\nb\nc". Both sides must join the same parts in the same order, or the proofs differ.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (!joined.empty()) joined.push_back('\n');
    joined += part;
  }
  return joined;
}

// The first value of a field; a repeated field is logged by its first value but never checks out.
std::optional<std::string> first_value(const http::Head& head, std::string_view name, bool& single) {
  auto values = head.values(name);
  // The flag gathers over several calls: once a field is absent or repeated it stays false,
  // whatever the later fields look like. The caller starts it at true.
  single = single && values.size() == 1;
  if (values.empty()) return std::nullopt;
  return values.front();
}

}  // namespace

// Everything the handler reads sits behind the inherited mutex. The pairing is the exception: it
// is fixed before the server starts, which is why pairing() can return a reference without
// locking.
struct LauncherPeer::Impl : PeerLog<LauncherPeer::Request> {
  Pairing pairing;

  // What answers claim and sign with. These start as copies of the pairing and may then drift from
  // it, while requests are still checked against pairing.key.
  std::string host_id;
  std::string name;
  std::string answer_key;
  bool upper_case = false;
  bool without_identity = false;
  std::function<void(json::Json&)> edit;
  // A minimum body size in bytes; unset means no padding.
  std::optional<std::size_t> pad_to;
  std::optional<std::string> health_body;
  int health_status = 200;
  int start_status = 200;
  std::chrono::milliseconds answer_delay{0};

  // Last, so that it stops serving before the state its handler reads goes away.
  std::unique_ptr<http::Server> server;

  // Needs the lock, and a request that passed the proof check, because time and nonce are
  // dereferenced without a test.
  std::string identity_answer(const Request& request) const {
    // A fixed body wins over all the other settings: no identity, edit or padding is applied to
    // it.
    if (health_body) return *health_body;
    json::Json answer = {{"protocol", protocol}};
    if (!without_identity) {
      answer["host_id"] = host_id;
      answer["name"] = name;
      // Signs the time and nonce of the request, which ties the answer to the one request it
      // belongs to. The label differs from the one in requests, so the two directions sign
      // different texts.
      answer["proof"] =
          proof(answer_key,
                lines({values::launcher_identity_answer_label, host_id, name, *request.time, *request.nonce}),
                upper_case);
    }
    // Runs after signing, so an edited host_id or name no longer matches the proof unless the edit
    // replaces that too.
    if (edit) edit(answer);
    std::string body = json::write_compact(answer);
    // Trailing spaces leave the JSON valid while they change its size: a body of 180 bytes padded
    // to 200 gets 20 spaces. A body already that long is left alone and never cut.
    if (pad_to && body.size() < *pad_to) body.append(*pad_to - body.size(), ' ');
    return body;
  }

  // Handles one request under the lock, fills in its log entry and returns the whole answer.
  std::string answer(std::string_view head, Request& request) {
    // Keeps the logged status and the status sent the same on each path that uses it.
    const auto plain = [&request](int code, std::string_view body = {}) {
      request.status = code;
      return http::answer(code, "text/plain; charset=utf-8", body);
    };
    auto parsed = http::parse_head(head);
    if (!parsed) {
      // With nothing parsed, the log keeps the raw first line in the method field, or the whole
      // head when it has no line break.
      request.method = head.substr(0, head.find("\r\n"));
      return plain(400);
    }
    request.method = std::move(parsed->method);
    request.path = std::move(parsed->target);
    bool single = true;
    request.time = first_value(*parsed, "X-Vostel-Time", single);
    request.nonce = first_value(*parsed, "X-Vostel-Nonce", single);
    request.proof = first_value(*parsed, "X-Vostel-Proof", single);

    std::string_view label;
    if (request.path == health_path && request.method == "GET") {
      request.kind = RequestKind::health;
      label = values::launcher_identity_request_label;
    } else if (request.path == start_path && request.method == "POST") {
      request.kind = RequestKind::start;
      label = values::launcher_start_request_label;
    } else {
      // A known path with the wrong method gives 405, an unknown path 404: GET on the start path
      // is a 405. Both return before the proof is looked at, so proof_ok is not set for them.
      bool known = request.path == health_path || request.path == start_path;
      return plain(known ? 405 : 404);
    }

    // The order matters: the tests for presence come first and guard the dereferences in the
    // comparison. The digits are compared exactly and in lower case, so a correct proof written in
    // upper case fails.
    request.proof_ok = single && request.time && request.nonce && request.proof &&
                       *request.proof == proof(pairing.key, lines({label, *request.time, *request.nonce}));
    // Configured statuses apply only after this point; a request without a valid proof gets 401
    // whatever they are.
    if (!request.proof_ok) return plain(401);
    if (request.kind == RequestKind::start) return plain(start_status);
    std::string body;
    try {
      body = identity_answer(request);
    } catch (const std::exception& failure) {
      // A test gave the peer something it cannot write (invalid UTF-8 in the name, say); show it.
      return plain(500, failure.what());
    }
    // Set only once the body exists, so that a failure above is logged as the 500 it was answered
    // with.
    request.status = health_status;
    return http::answer(request.status, "application/json", body);
  }

  // The entry joins the log only when it is complete, so a waiter never sees one without its
  // status. The delay is handed to the server as a time instead of being slept here, which would
  // hold the mutex and block setters and waiters.
  http::Reply serve(std::string_view head, Clock::time_point arrival) {
    auto held = lock(mutex);
    Request request;
    request.arrival = arrival;
    auto bytes = answer(head, request);
    append(std::move(request));
    return {std::move(bytes), arrival + answer_delay};
  }
};

LauncherPeer::LauncherPeer(Pairing pairing, std::string_view address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  // Both checks come before the server exists, so a bad pairing never opens a port.
  if (!is_hex_key(pairing.key)) throw std::runtime_error("the pairing key is not 64 hexadecimal digits");
  if (!uuid::parse(pairing.host_id))
    throw std::runtime_error("the host_id is not a UUID: " + pairing.host_id);
  impl_->host_id = pairing.host_id;
  impl_->name = pairing.name;
  impl_->answer_key = pairing.key;
  // Moved last, after the copies above have read from it.
  impl_->pairing = std::move(pairing);
  // Requests may arrive as soon as this returns, or even before the pointer is stored, so all
  // other state has to be ready. The handler keeps a pointer to the Impl, which outlives the
  // server.
  impl_->server = std::make_unique<http::Server>(
      address, port, "launcher-peer", [impl = impl_.get()](std::string_view head, Clock::time_point arrival) {
        return impl->serve(head, arrival);
      });
}

// Waiters are released first; resetting the server then ends the handler's use of the Impl while
// its state is still there.
LauncherPeer::~LauncherPeer() {
  impl_->stop();
  impl_->server.reset();
}

const std::string& LauncherPeer::address() const {
  return impl_->server->address();
}

std::uint16_t LauncherPeer::port() const {
  return impl_->server->port();
}

const LauncherPeer::Pairing& LauncherPeer::pairing() const {
  return impl_->pairing;
}

void LauncherPeer::set_host_id(std::string host_id) {
  auto held = lock(impl_->mutex);
  impl_->host_id = std::move(host_id);
}

void LauncherPeer::set_name(std::string name) {
  auto held = lock(impl_->mutex);
  impl_->name = std::move(name);
}

// Changes the key for answers only. It is not checked for form, so any text can be used to produce
// a wrong proof.
void LauncherPeer::sign_answers_with(std::string key) {
  auto held = lock(impl_->mutex);
  impl_->answer_key = std::move(key);
}

void LauncherPeer::set_upper_case_proof(bool on) {
  auto held = lock(impl_->mutex);
  impl_->upper_case = on;
}

void LauncherPeer::set_without_identity(bool on) {
  auto held = lock(impl_->mutex);
  impl_->without_identity = on;
}

void LauncherPeer::edit_answer(std::function<void(json::Json&)> edit) {
  auto held = lock(impl_->mutex);
  impl_->edit = std::move(edit);
}

void LauncherPeer::pad_answer_to(std::optional<std::size_t> bytes) {
  auto held = lock(impl_->mutex);
  impl_->pad_to = bytes;
}

// An empty optional brings back the generated identity answer; an empty string is sent as an empty
// body.
void LauncherPeer::set_health_body(std::optional<std::string> body) {
  auto held = lock(impl_->mutex);
  impl_->health_body = std::move(body);
}

void LauncherPeer::set_health_status(int code) {
  auto held = lock(impl_->mutex);
  impl_->health_status = code;
}

void LauncherPeer::set_start_status(int code) {
  auto held = lock(impl_->mutex);
  impl_->start_status = code;
}

// Counted from each request's arrival. Answers already handed to the server keep the time they
// were given.
void LauncherPeer::set_answer_delay(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  impl_->answer_delay = delay;
}

void LauncherPeer::refuse_connections() {
  impl_->server->refuse_connections();
}

void LauncherPeer::listen_again() {
  impl_->server->listen_again();
}

std::vector<LauncherPeer::Request> LauncherPeer::requests() const {
  return impl_->entries();
}

std::vector<LauncherPeer::Request> LauncherPeer::requests(RequestKind kind) const {
  return impl_->entries(of_kind(kind));
}

// The predicate runs with the mutex held, so it must look only at the entries it is given; calling
// requests() or a setter from it would lock the mutex twice.
bool LauncherPeer::wait_for(const std::function<bool(const std::vector<Request>&)>& predicate,
                            std::chrono::milliseconds timeout) const {
  return impl_->wait_for(predicate, timeout);
}

// Satisfied by at least this many entries, counted from the start of the log, so earlier requests
// count too and a count of 0 returns true at once.
bool LauncherPeer::wait_for_count(RequestKind kind, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return impl_->wait_for_count(of_kind(kind), count, timeout);
}

}  // namespace vostel::testing
