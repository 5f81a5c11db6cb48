/*
 * Plays the controlled side of a polling protocol whose commands and heartbeats arrive as
 * percent-encoded JSON in the request target. The server passes each head to Impl::serve, which
 * handles it under the shared mutex and logs it. A readable command queues a confirmation, and a
 * later status read publishes it once its time has come. Setters alter the status record, the
 * confirmations or the HTTP answer itself behind the same mutex.
 */
#include "vostel_testing/reaper_peer.hpp"

#include <map>
#include <utility>

#include "http_server.hpp"
#include "peer_log.hpp"
#include "vostel/lock.hpp"

namespace vostel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The status target must match whole; the two below are prefixes, and the rest of the target is
// the encoded record.
constexpr std::string_view status_target = "/_/GET/EXTSTATE/VOSTEL/status";
constexpr std::string_view cmd_prefix = "/_/SET/EXTSTATE/VOSTEL/cmd/";
constexpr std::string_view heartbeat_prefix = "/_/SET/EXTSTATE/VOSTEL/heartbeat/";

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
// Only for characters that passed is_upper_hex; 'C' gives 12.
int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'A' + 10;
}
// The characters that may stand unencoded in a record; all others have to arrive as percent
// escapes.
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
    // The length test comes first, so a cut-off escape such as "%7" at the end is rejected before
    // its digits are read.
    if (text[i] != '%' || i + 2 >= text.size() || !is_upper_hex(text[i + 1]) || !is_upper_hex(text[i + 2])) {
      return std::nullopt;
    }
    // "%7B" gives 7 * 16 + 11 = 123, the opening brace. Stepping by 2 here and by 1 in the loop
    // passes the whole escape.
    bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return bytes;
}

// Bad encoding and bad JSON look the same to the caller: no record.
std::optional<json::Json> decode_record(std::string_view encoded) {
  auto text = percent_decode(encoded);
  if (!text) return std::nullopt;
  auto record = json::parse_strict(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string http_answer(int code, std::string_view location, std::string_view body) {
  // The extra field brings its own line break; without a location no field is added at all.
  std::string fields = location.empty() ? std::string() : "Location: " + std::string(location) + "\r\n";
  return http::answer(code, "text/plain; charset=utf-8", body, fields);
}

// The command a status record reports as done. The defaults, no client and number 0, are what it
// reports before the first confirmation.
struct Confirmed {
  std::string client;
  std::uint64_t seq = 0;
  std::string last_error;
};

}  // namespace

struct ReaperPeer::Impl : PeerLog<ReaperPeer::Request> {
  // The status record's own members.
  std::string version = "0.1.0";
  // Sent as given, without a check against any set of states.
  std::string state = "idle";
  bool reaper_closing = false;
  bool project_available = true;
  bool audio_fault = false;
  double controller_time = 1.0;
  bool frozen = false;
  std::function<void(const Request&)> command_hook;
  // Has to stay an object, because its members are merged into the record.
  json::Json extras = json::Json::object();
  Confirmed confirmed;

  // When off, commands are still remembered in last_command but no confirmation is queued.
  bool automatic = true;
  std::chrono::milliseconds confirmation_delay{0};
  std::string confirmation_error;
  // Confirmations waiting for their time, published by the first status read at or after it.
  std::multimap<Clock::time_point, Confirmed> due;
  // The latest readable command, kept for confirm_last whether or not it was confirmed already.
  std::optional<Confirmed> last_command;

  std::chrono::milliseconds answer_delay{0};
  // When set, replaces the status of every answer, whatever the request was.
  std::optional<int> http_code;
  std::string location;
  std::optional<std::string> status_body;

  // Last, so that it stops serving before the state its handler reads goes away.
  std::unique_ptr<http::Server> server;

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
    // Merged last, so an extra with the name of a standard member replaces it: an extra "seq"
    // hides the confirmed number.
    for (const auto& [key, value] : extras.items()) record[key] = value;
    return record;
  }

  void publish_due(Clock::time_point now) {
    // The bound lies past entries due exactly now: a confirmation due at 50 ms is published by a
    // read at 50 ms but not by one at 49 ms.
    auto end = due.upper_bound(now);
    // Goes in order of due time, and of arrival where times are equal, so the latest due
    // confirmation is the one that remains; the earlier ones are never reported.
    for (auto it = due.begin(); it != end; ++it) confirmed = it->second;
    due.erase(due.begin(), end);
  }

  void take_command(const std::optional<json::Json>& record, Clock::time_point arrival) {
    if (!record) return;
    const std::string* client = json::as_text(json::member(*record, "client"));
    auto seq = json::as_u64(json::member(*record, "seq"));
    // A record without a text client and an unsigned number can't be confirmed. It changes nothing
    // here but still reaches the hook and the log.
    if (client == nullptr || !seq) return;
    last_command = Confirmed{*client, *seq, {}};
    if (!automatic) return;
    // Delay and error are fixed when the command arrives; changing them later leaves queued
    // confirmations as they are.
    due.emplace(arrival + confirmation_delay, Confirmed{*client, *seq, confirmation_error});
  }

  // Handles one request under the lock and returns the whole answer.
  std::string answer(std::string_view head, Clock::time_point arrival) {
    Request request;
    request.arrival = arrival;
    int code = 200;
    std::string body;
    auto parsed = http::parse_head(head);
    if (!parsed) {
      // The log keeps the raw first line when the head can't be parsed.
      request.method = head.substr(0, head.find("\r\n"));
      code = 400;
    } else {
      request.method = std::move(parsed->method);
      request.path = std::move(parsed->target);
      std::string_view path = request.path;
      // Routing looks at the target alone; the method is logged but not tested.
      if (path == status_target) {
        request.kind = RequestKind::status;
        // Must come before the record is built, so that a confirmation due now shows in this very
        // answer.
        publish_due(arrival);
        // Advances with each status read, not with real time. It starts at 1.0 and steps before
        // the record is written, so the first read reports 2.0. It also steps when a fixed body
        // hides it.
        if (!frozen) controller_time += 1.0;
        body = status_body ? *status_body : status_line(record());
      } else if (path.starts_with(cmd_prefix)) {
        request.kind = RequestKind::cmd;
        // An unreadable record is logged as absent, and the answer is still a 200.
        request.record = decode_record(path.substr(cmd_prefix.size()));
        take_command(request.record, arrival);
        // Runs with the mutex held and before the request is logged. The hook must not call back
        // into methods of the peer that lock, and it doesn't find this command in the log yet.
        if (command_hook) command_hook(request);
      } else if (path.starts_with(heartbeat_prefix)) {
        request.kind = RequestKind::heartbeat;
        request.record = decode_record(path.substr(heartbeat_prefix.size()));
      } else {
        code = 404;
      }
    }
    append(std::move(request));
    // Applied last: a forced status changes only what the sender sees. The command was taken and
    // logged all the same, and the body stays.
    if (http_code) code = *http_code;
    return http_answer(code, http_code ? location : std::string(), body);
  }

  // Hands the delay over as a time, so the mutex is free while the answer is held back.
  http::Reply serve(std::string_view head, Clock::time_point arrival) {
    auto held = lock(mutex);
    return {answer(head, arrival), arrival + answer_delay};
  }
};

ReaperPeer::ReaperPeer(std::string_view address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // The handler may run at once, on state that the member defaults have already set. It holds a
  // pointer to the Impl, which outlives the server.
  impl_->server = std::make_unique<http::Server>(
      address, port, "reaper-peer", [impl = impl_.get()](std::string_view head, Clock::time_point arrival) {
        return impl->serve(head, arrival);
      });
}

ReaperPeer::~ReaperPeer() {
  // Waiters wake first, then the server stops while the state its handler uses still exists.
  impl_->stop();
  impl_->server.reset();
}

const std::string& ReaperPeer::address() const {
  return impl_->server->address();
}
std::uint16_t ReaperPeer::port() const {
  return impl_->server->port();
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

// Holds the time at its last value; switching it off resumes from there.
void ReaperPeer::freeze_controller_time(bool frozen) {
  auto held = lock(impl_->mutex);
  impl_->frozen = frozen;
}

// Setting the same key again replaces its value.
void ReaperPeer::set_extra(std::string key, json::Json value) {
  auto held = lock(impl_->mutex);
  impl_->extras[std::move(key)] = std::move(value);
}

void ReaperPeer::on_command(std::function<void(const Request&)> hook) {
  auto held = lock(impl_->mutex);
  impl_->command_hook = std::move(hook);
}

// Also undoes never_confirm. With a delay of 0 the next status read can already report the
// command.
void ReaperPeer::confirm_after(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  impl_->automatic = true;
  impl_->confirmation_delay = delay;
}

void ReaperPeer::confirm_with_error(std::string last_error) {
  auto held = lock(impl_->mutex);
  impl_->confirmation_error = std::move(last_error);
}

// Stops new confirmations only; those already queued are still published when due.
void ReaperPeer::never_confirm() {
  auto held = lock(impl_->mutex);
  impl_->automatic = false;
}

// Confirms at once, without the queue, and with the error given here instead of the configured
// one. Returns false when no readable command has arrived yet.
bool ReaperPeer::confirm_last(std::string last_error) {
  auto held = lock(impl_->mutex);
  if (!impl_->last_command) return false;
  impl_->confirmed = *impl_->last_command;
  impl_->confirmed.last_error = std::move(last_error);
  return true;
}

void ReaperPeer::refuse_connections() {
  impl_->server->refuse_connections();
}

void ReaperPeer::listen_again() {
  impl_->server->listen_again();
}

void ReaperPeer::set_answer_delay(std::chrono::milliseconds delay) {
  auto held = lock(impl_->mutex);
  impl_->answer_delay = delay;
}

// An empty location sends no Location field.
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

// Sent as it stands, so a body meant to be readable needs the framing that status_line adds.
void ReaperPeer::set_status_body(std::string body) {
  auto held = lock(impl_->mutex);
  impl_->status_body = std::move(body);
}

void ReaperPeer::clear_status_body() {
  auto held = lock(impl_->mutex);
  impl_->status_body.reset();
}

std::vector<ReaperPeer::Request> ReaperPeer::requests() const {
  return impl_->entries();
}

std::vector<ReaperPeer::Request> ReaperPeer::requests(RequestKind kind) const {
  return impl_->entries(of_kind(kind));
}

// The predicate runs under the mutex and must not call the peer's locking methods. After a timeout
// or a stop the result is its answer on the log as it then is.
bool ReaperPeer::wait_for(const std::function<bool(const std::vector<Request>&)>& predicate,
                          std::chrono::milliseconds timeout) const {
  return impl_->wait_for(predicate, timeout);
}

bool ReaperPeer::wait_for_count(RequestKind kind, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  return impl_->wait_for_count(of_kind(kind), count, timeout);
}

// Counts unreadable commands too, since they are logged under the same kind.
bool ReaperPeer::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for_count(RequestKind::cmd, count, timeout);
}

// Four fields separated by tabs, the last being the record on one line; compact JSON escapes tabs
// and line breaks inside strings, so the framing holds.
std::string ReaperPeer::status_line(const json::Json& record) {
  return "EXTSTATE\tVOSTEL\tstatus\t" + json::write_compact(record) + "\n";
}

}  // namespace vostel::testing
