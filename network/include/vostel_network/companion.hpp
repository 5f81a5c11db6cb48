#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "vostel/file_descriptor.hpp"
#include "vostel/json.hpp"
#include "vostel/process.hpp"
#include "vostel/result.hpp"
#include "vostel_network/wire.hpp"

// The suite's apps on one device find each other through the endpoint file "companion.json" in each
// other's data folders and talk over the secured wire on loopback: one request and at most one reply per
// connection. Also the single instance per data folder and the start of a sibling that is not running.
namespace vostel_network::companion {

using vostel::Result;
using Json = vostel::json::Json;

// In this order wherever the suite is walked app by app.
enum class App { setlist, korvane, recorder };
inline constexpr std::array<App, 3> apps = {App::setlist, App::korvane, App::recorder};

// "setlist", "korvane", "recorder": how an app is written in JSON.
std::string_view identifier(App app);
// "Dovedovo", "Korvane", "Divodovo": used in messages and in the installed bundle's name.
std::string_view display_name(App app);
// The environment variable that overrides the app's data folder.
std::string_view data_variable(App app);
// Exactly one of the three identifiers, case-sensitive.
std::optional<App> app_from_identifier(std::string_view text);

// The data folder: the override variable's value unchanged when it is present (empty means the working
// folder), else HOME/Library/Application Support/nl.vostel.<identifier>. Nothing is created.
Result<std::filesystem::path> app_dir(App app);
// The same folder as if the override variable were not set; the window shell's setup uses it too.
Result<std::filesystem::path> default_app_dir(App app);

inline constexpr std::string_view endpoint_file_name = "companion.json";
// The start failures that are a place's: the data folder could not be made, the endpoint file not written.
inline constexpr std::string_view folder_missing = "Appopslag ontbreekt";
inline constexpr std::string_view endpoint_not_stored = "Appkoppeling niet opgeslagen";
inline constexpr std::size_t endpoint_size_limit = 2048;

// The content of "companion.json": who listens on which loopback port with which key.
struct Endpoint {
  App app = App::recorder;
  std::uint16_t port = 0;
  wire::Key key{};

  // Exactly {"app","port","key"}, each once; the key 32 integers 0 to 255.
  static std::optional<Endpoint> from_text(std::string_view text);
  // Compact, members in the order app, port, key, no line break at the end.
  std::string to_text() const;
};

// Another app's endpoint, read afresh from its data folder.
Result<Endpoint> endpoint(App app);

// This process was started in background: VOSTEL_BACKGROUND is exactly "1", or one of the process's
// arguments (the program path included) is exactly "--vostel-background".
bool background();
inline constexpr std::string_view background_argument = "--vostel-background";
// The desktop action that starts an app with the background argument.
inline constexpr std::string_view background_action = "background";

// A question one suite app puts to another.
class Query {
 public:
  enum class Kind { recorder_mac_status, recorder_mac_find, diagnostics, diagnostic_upload, support };

  static Query recorder_mac_status() { return Query(Kind::recorder_mac_status, nullptr); }
  static Query recorder_mac_find() { return Query(Kind::recorder_mac_find, nullptr); }
  static Query diagnostics() { return Query(Kind::diagnostics, nullptr); }
  static Query diagnostic_upload(Json diagnosis) {
    return Query(Kind::diagnostic_upload, std::move(diagnosis));
  }
  static Query support(Json input) { return Query(Kind::support, std::move(input)); }

  // A unit question is its name as a JSON string; the others an object with one member, as
  // {"diagnostic_upload":{"diagnosis":...}} and {"support":{"input":...}}. Nothing for anything else.
  static std::optional<Query> from_json(const Json& value);
  Json to_json() const;

  Kind kind() const { return kind_; }
  // The diagnosis of an upload or the input of a support action; null for the unit questions.
  const Json& content() const { return content_; }

 private:
  Query(Kind kind, Json content) : kind_(kind), content_(std::move(content)) {}
  Kind kind_;
  Json content_;
};

// Which questions the asked app takes. Also checked by the asking side before it connects.
bool query_allowed(App asked, const Query& query);

using WakeCallback = std::function<Result<void>()>;
using OpenCallback = std::function<Result<void>()>;
using QueryCallback = std::function<Result<Json>(Query)>;

// How long the server keeps a connection that has not yet proven the key, and then one that has not yet
// sent its whole first request, and how many such connections it keeps at once (beyond that the oldest
// goes). Only requests that arrived whole take one of the four answering slots. Tests shorten the times.
struct ServerLimits {
  std::chrono::milliseconds handshake{2000};
  std::chrono::milliseconds request{2000};
  std::size_t pending = 256;
};

// The app's companion server: a loopback listener whose port and fresh key are published in the data
// folder's "companion.json". The callbacks run on up to four handler threads at once, beside the rest of
// the application. Dropping the server stops it and removes the endpoint file if it still holds its key.
class Server {
 public:
  static Result<Server> start_with_query(const std::filesystem::path& data_dir, App app, WakeCallback wake,
                                         OpenCallback open, QueryCallback query, ServerLimits limits = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  const std::filesystem::path& endpoint_path() const { return endpoint_path_; }
  std::uint16_t port() const { return port_; }

  struct Shared;

 private:
  Server(std::filesystem::path endpoint_path, std::uint16_t port, std::shared_ptr<Shared> shared,
         std::thread listener);
  void stop();

  std::filesystem::path endpoint_path_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread listener_;
};

// Puts a question to a sibling and returns its verified answer.
Result<Json> query(App app, const Query& question);
// Asks a running sibling to open its window (open true) or only to wake.
Result<void> contact(App app, const Endpoint& endpoint, bool open);

// Makes sure a sibling runs: wakes it, or starts the installed app in background and waits until it
// answers. One launch gate per app; after a failed launch the app is not started again for 3 s.
class Launcher {
 public:
  // How an installed sibling is found and started: a Mac bundle through "/usr/bin/open", or the desktop
  // entry "nl.vostel.<app>.desktop" through its background action.
  enum class Installed { mac_bundle, desktop_entry };
  struct Options {
    // Runs "/usr/bin/open" and waits for it.
    vostel::process::Runner runner = vostel::process::spawn;
    // Where installed bundles are looked for after the user's own "Applications" folder.
    std::filesystem::path system_applications = "/Applications";
    // How long a started app has to answer.
    std::chrono::milliseconds ready_limit = std::chrono::seconds(10);
#ifdef __APPLE__
    Installed installed = Installed::mac_bundle;
#else
    Installed installed = Installed::desktop_entry;
#endif
  };

  explicit Launcher(Options options);
  Launcher() : Launcher(Options{}) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher();

  Result<void> ensure(App app);
  // For tests of the busy gate: the next caller for this app finds a failed holder.
  void mark_gate_failed(App app);
  // Drops every remembered failed start, so the next call tries again at once.
  void forget_failed_launches();

 private:
  struct Gates;
  Options options_;
  std::unique_ptr<Gates> gates_;
};

// The process-wide launcher with the real program runner.
Result<void> ensure(App app);
// For tests that share a process: a start refused in one test holds no back-off over the next.
void forget_failed_launches_for_tests();

// Holds the single-instance lock of an app's data folder while it exists.
class Instance {
 public:
  explicit Instance(vostel::FileDescriptor lock) : lock_(std::move(lock)) {}

 private:
  vostel::FileDescriptor lock_;
};

inline constexpr std::string_view instance_lock_name = "companion-instance.lock";
// How long a start waits for an instance that holds the lock but does not answer.
inline constexpr std::chrono::milliseconds entry_limit = std::chrono::seconds(12);

// Becomes the app's one instance for its data folder, or hands over to the running one (asks it to open
// its window, or only to wake when this process started in background) and returns nothing. A failure
// names the folder or file at fault.
Result<std::optional<Instance>> desktop_entry(App app, std::chrono::milliseconds limit = entry_limit);

}  // namespace vostel_network::companion
