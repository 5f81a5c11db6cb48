#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vostel/file_descriptor.hpp"
#include "vostel/json.hpp"
#include "vostel/process.hpp"
#include "vostel/result.hpp"
#include "vostel/values.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_testing/temp_dir.hpp"

// Stand-ins for the suite's other apps on the companion link, and for the program that starts them.
namespace vostel::testing {

namespace companion = vostel_network::companion;

// A sibling app (or a second recorder): the real companion server in a data folder of its own, with
// callbacks that answer as scripted and log every call. Safe to use from any thread.
class SiblingApp {
 public:
  enum class Call { wake, open, query };
  struct Entry {
    Call call;
    std::optional<companion::Query> query;
  };

  // Starts the server in a fresh folder, or in `data_dir` when one is given. Throws std::runtime_error when
  // the server does not start.
  explicit SiblingApp(companion::App app, std::optional<std::filesystem::path> data_dir = std::nullopt,
                      companion::ServerLimits limits = {});
  SiblingApp(const SiblingApp&) = delete;
  SiblingApp& operator=(const SiblingApp&) = delete;
  ~SiblingApp();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint16_t port() const;
  companion::Endpoint endpoint() const;

  // Each holds until changed; by default wake and open succeed and every question answers {"ok":true}.
  void set_wake(Result<void> result);
  void set_open(Result<void> result);
  void set_answer(Result<json::Json> result);
  // While held, every callback waits (at most 30 s) before it answers.
  void hold();
  void release();

  std::vector<Entry> calls() const;
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::optional<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::shared_ptr<State> state_;
  std::optional<companion::Server> server_;
};

// A companion responder without the server's rules: writes its own "companion.json", takes the handshake
// with its key and label, logs each request and answers with exactly the scripted JSON (or nothing).
class RawResponder {
 public:
  // `file_app` is the app the endpoint file names; by default `app` itself.
  RawResponder(companion::App app, std::filesystem::path data_dir,
               std::optional<companion::App> file_app = std::nullopt);
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;
  ~RawResponder();

  std::uint16_t port() const;
  const vostel_network::wire::Key& key() const;
  // The reply to every request from now on; nothing closes the connection without one.
  void reply_with(std::optional<json::Json> reply);
  std::vector<json::Json> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The asking side without the client's rules: sends crafted JSON over the secured wire.
namespace raw_companion {

struct Outcome {
  bool handshake = false;
  std::optional<json::Json> reply;  // nothing: the server closed without a reply
  std::string error;                // why the handshake or the read failed
};

// One request on a fresh connection to 127.0.0.1 at the port.
Outcome ask(std::uint16_t port, const vostel_network::wire::Key& key, const json::Json& message,
            std::string_view label = values::companion_activation_label);
// The same on a connection made earlier that has sent nothing yet.
Outcome ask_on(FileDescriptor stream, const vostel_network::wire::Key& key, const json::Json& message,
               std::string_view label = values::companion_activation_label);

// A bare connection to 127.0.0.1 at the port, from the given local address when there is one; throws when
// it cannot connect.
FileDescriptor connect(std::uint16_t port, std::string_view source = {});
// True when the peer closes the connection within the time-out (anything it sends is read and dropped).
bool closed_within(const FileDescriptor& stream, std::chrono::milliseconds timeout);

// Local processes that try to block a companion server without its key, each on a thread of its own:
// clients that connect in a tight loop, each holding its connection open and silent until the server
// closes it, and clients that drip a handshake frame one byte per pause; each connects again at once
// when the server closes its connection.
class Flood {
 public:
  Flood(std::uint16_t port, int connecting, int dripping, std::chrono::milliseconds drip_pause);
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood();

  // Connections made so far, to tell the flood runs.
  std::size_t connections() const { return *made_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::size_t>> made_;
  std::vector<std::thread> threads_;
};

}  // namespace raw_companion

// A program runner that starts nothing: it logs each call and answers as set.
class RecordingRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    process::Wait wait;
  };

  RecordingRunner();
  // The status every call returns; 0 until set.
  void set_result(Result<int> result);
  // Runs during each call, before it returns: a test can start the "launched" app here.
  void on_run(std::function<void(const std::vector<std::string>&)> action);
  process::Runner runner() const;
  std::vector<Call> calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vostel::testing
