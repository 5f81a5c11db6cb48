#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"

namespace vostel::testing {

// Plays REAPER's web remote together with the script behind it: an HTTP/1.1 server on loopback that serves
// the status read and stores commands and heartbeats, with switches for every fault the recorder must
// survive. Every member function is safe to call from any thread while the peer runs.
class ReaperPeer {
 public:
  enum class RequestKind { status, cmd, heartbeat, other };

  struct Request {
    std::string method;
    std::string path;  // as it arrived, still percent-encoded
    RequestKind kind = RequestKind::other;
    // The record of a cmd or heartbeat. Empty when the value is not strictly percent-encoded (only
    // A-Z a-z 0-9 - . _ ~ and %XX with upper-case hex digits) or is not one strict JSON text.
    std::optional<json::Json> record;
    std::chrono::steady_clock::time_point arrival;
  };

  // Listens on the loopback address; port 0 takes an ephemeral one. Throws std::runtime_error when it cannot.
  explicit ReaperPeer(std::string_view address = "127.0.0.1", std::uint16_t port = 0);
  ReaperPeer(const ReaperPeer&) = delete;
  ReaperPeer& operator=(const ReaperPeer&) = delete;
  ~ReaperPeer();

  const std::string& address() const;
  std::uint16_t port() const;

  // The published status record.
  void set_version(std::string version);
  void set_state(std::string state);
  void set_reaper_closing(bool closing);
  void set_project_available(bool available);
  void set_audio_fault(bool fault);
  // controller_time advances on every status read unless frozen.
  void freeze_controller_time(bool frozen);
  // A further member of the record; it replaces the peer's own member of that name.
  void set_extra(std::string key, json::Json value);

  // How the script confirms a command that names a text "client" and an integer "seq"; each setting holds for
  // the commands that arrive after it. By default at once, with an empty last_error.
  void confirm_after(std::chrono::milliseconds delay);  // also ends never_confirm
  void confirm_with_error(std::string last_error);
  void never_confirm();
  // Runs for every command as it arrives, before it is answered, under the peer's lock (it must not call
  // the peer): a test can look at the world the moment a command reaches REAPER.
  void on_command(std::function<void(const Request&)> hook);
  // Confirms the last command that can be confirmed, now, whatever the setting. False when there is none.
  bool confirm_last(std::string last_error = {});

  // Closes the listening socket, so that connections are refused, and returns once it is closed.
  void refuse_connections();
  // Listens again on the same address and port. Throws std::runtime_error when the port was taken meanwhile.
  void listen_again();
  // Holds every answer back this long after its request arrived (the request itself is handled at once).
  void set_answer_delay(std::chrono::milliseconds delay);
  // Every answer carries this HTTP status, and a Location header when one is given; requests are still
  // handled.
  void set_http_status(int code, std::string location = {});
  void clear_http_status();
  // Status reads get exactly these bytes as their body instead of the status line.
  void set_status_body(std::string body);
  void clear_status_body();

  // Every request so far, in arrival order, or those of one kind.
  std::vector<Request> requests() const;
  std::vector<Request> requests(RequestKind kind) const;

  // Waits until the predicate holds for the log or the time-out passes; returns the predicate's last answer.
  // The predicate runs under the peer's lock and must not call the peer.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& predicate,
                std::chrono::milliseconds timeout) const;
  bool wait_for_count(RequestKind kind, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;

  // "EXTSTATE\tVOSTEL\tstatus\t" + the compact record + "\n", as the web remote answers a status read.
  static std::string status_line(const json::Json& record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostel::testing
