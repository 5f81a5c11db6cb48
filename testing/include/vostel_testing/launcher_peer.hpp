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

// Plays the launcher service on the recording Mac: an HTTP/1.1 server on loopback that checks the signed
// identity and start requests, answers the identity request with its signed identity, and has switches for
// every answer the recorder must refuse. Every member function is safe to call from any thread while the
// peer runs.
class LauncherPeer {
 public:
  enum class RequestKind { health, start, other };

  struct Pairing {
    std::string key;      // 64 hexadecimal digits; the HMAC key is this text, not the bytes it spells
    std::string host_id;  // the Mac's identity, a UUID in text form
    std::string name;     // the Mac's display name
  };

  struct Request {
    std::string method;
    std::string path;
    RequestKind kind = RequestKind::other;  // health is GET /health, start is POST /v1/reaper/start
    // X-Vostel-Time, X-Vostel-Nonce and X-Vostel-Proof as they arrived; empty when missing.
    std::optional<std::string> time;
    std::optional<std::string> nonce;
    std::optional<std::string> proof;
    bool proof_ok = false;  // the proof is the lower-case HMAC with the pairing key; false for other requests
    int status = 0;         // the status the peer answered with
    std::chrono::steady_clock::time_point arrival;
  };

  // Listens on the loopback address; port 0 takes an ephemeral one, and a port another peer holds on
  // another loopback address can be shared. Throws std::runtime_error when it cannot listen, for an address
  // outside loopback, and for a key that is not 64 hexadecimal digits or a host_id that is not a UUID.
  explicit LauncherPeer(Pairing pairing, std::string_view address = "127.0.0.1", std::uint16_t port = 0);
  LauncherPeer(const LauncherPeer&) = delete;
  LauncherPeer& operator=(const LauncherPeer&) = delete;
  ~LauncherPeer();

  const std::string& address() const;
  std::uint16_t port() const;
  const Pairing& pairing() const;

  // The answers to correctly signed requests. A request that fails the check always gets 401 with an empty
  // body, whatever is set here. Each setting holds until it is changed.
  //
  // The identity answer is {"protocol", "host_id", "name", "proof"}, signed over the host_id and name it
  // carries; these change what it carries and still sign it.
  void set_host_id(std::string host_id);  // another Mac, or a text that is no UUID
  void set_name(std::string name);        // as given: too long, a tab, U+0085 ...
  // Signs the identity answer with this key instead; the pairing key undoes it.
  void sign_answers_with(std::string key);
  void set_upper_case_proof(bool on);
  // Answers {"protocol": ...} alone, as a launcher that gives no identity does.
  void set_without_identity(bool on);
  // Runs on every finished identity answer, proof included, under the peer's lock (it must not call the
  // peer): drop or replace any member. An empty function ends it.
  void edit_answer(std::function<void(json::Json&)> edit);
  // Trailing spaces make the identity answer exactly this long (still JSON); a longer answer stays as it is.
  void pad_answer_to(std::optional<std::size_t> bytes);
  // Exactly these bytes instead of the identity answer, until it is given nothing again.
  void set_health_body(std::optional<std::string> body);
  void set_health_status(int code);  // 200 until set
  void set_start_status(int code);   // 200 until set; the start answer's body is empty
  // Holds every answer back this long after its request arrived (the request itself is logged at once).
  void set_answer_delay(std::chrono::milliseconds delay);

  // Closes the listening socket, so that connections are refused, and returns once it is closed.
  void refuse_connections();
  // Listens again on the same address and port. Throws std::runtime_error when the port was taken meanwhile.
  void listen_again();

  // Every request so far, in arrival order, or those of one kind.
  std::vector<Request> requests() const;
  std::vector<Request> requests(RequestKind kind) const;

  // Waits until the predicate holds for the log or the time-out passes; returns the predicate's last answer.
  // The predicate runs under the peer's lock and must not call the peer.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& predicate,
                std::chrono::milliseconds timeout) const;
  bool wait_for_count(RequestKind kind, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostel::testing
