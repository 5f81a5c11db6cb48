#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_table.hpp"
#include "vostel/result.hpp"

// The window shell: one window engine behind a small interface, a backend per platform (GTK 3 + WebKitGTK
// here). Hooks, window requests and answers to the page all run on the main thread; other threads reach it
// only through post().
namespace vostel_recorder_app_lib::shell {

using Json = nlohmann::json;
using vostel::Result;

struct WindowDefinition {
  std::string label;
  std::string page;  // a page file, served from the page scheme
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool skip_taskbar = false;
};

// The answer to one page call: callable from any thread, delivered on the main thread, exactly once.
// A reply dropped without an answer rejects the call, so the page never waits for ever.
class Reply {
 public:
  using Deliver = std::function<void(std::string envelope)>;  // runs on the main thread
  using Post = std::function<bool(std::function<void()>)>;
  Reply(Deliver deliver, Post post);

  void resolve(const Json& value) const;
  void reject(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One page call as the command handler sees it.
struct Call {
  std::string command;
  Json args;  // always an object; a page that sent something else sent no arguments
  std::string window;
  Reply reply;
};

// Typed readers of named arguments; the first missing or mistyped one is the shell's argument error.
Result<std::string> text_argument(const Call& call, std::string_view name);
Result<bool> boolean_argument(const Call& call, std::string_view name);
Result<Json> any_argument(const Call& call, std::string_view name);

// The shell's own texts for calls it does not hand on.
std::string not_found_error(std::string_view command);
std::string refused_error(std::string_view command);
std::string argument_error(std::string_view argument, std::string_view command);

enum class LoadKind { started, finished };

struct WindowEvent {
  enum class Kind { focus_changed, close_requested };
  Kind kind;
  bool focused = false;
  bool prevent_close = false;  // set by the hook to refuse a close request
};

struct RunEvent {
  enum class Kind { exit_requested, exit, reopen };
  Kind kind;
  std::optional<int> code;  // exit_requested: the requested status; none when the shell would quit by itself
  bool refused = false;     // exit_requested without a code: set by the hook to keep running
};

class Shell;

struct Hooks {
  std::function<Result<void>(Shell&)> setup;  // once, after window `main` was created hidden
  std::function<void(Shell&, RunEvent&)> run_event;
  std::function<void(Shell&, const std::string& window, WindowEvent&)> window_event;
  std::function<void(Shell&, const std::string& window, LoadKind)> page_load;
  std::function<bool(Call&)> command;  // true when taken; the shell answers a call not taken
  // A window's web process ended (the reason in words); the shell loads the page again by itself.
  std::function<void(Shell&, const std::string& window, const std::string& reason)> web_process_ended;
  // Every call refused by the access check (for tests and logs).
  std::function<void(const std::string& window, const std::string& uri, const std::string& command)> refused;
  // The start failed (window `main` or the setup): let go of what was started before the report waits.
  std::function<void()> start_failed;
};

struct Config {
  // The program name and window class the desktop knows the app by: its desktop entry's id, which the entry
  // names again as StartupWMClass. Empty: the platform's default.
  std::string identifier;
  std::vector<WindowDefinition> windows;  // the first is rebuilt on reopen
  const pages::PageTable* pages = nullptr;
  std::string policy;                        // served with the script hashes added
  std::span<const unsigned char> icon_rgba;  // 32 x 32, RGBA8, row by row
  // A hidden window gets its web view (and the engine its processes) only when it is first shown.
  bool views_on_first_show = false;
  Hooks hooks;
};

// When to load a page again after its web process ended: at once the first time; a process that ends
// again soon after its reload waits twice as long each time, so a page that keeps killing its engine is
// not reloaded in a loop.
class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto soon = std::chrono::seconds(10);
  static constexpr auto longest = std::chrono::seconds(60);

  std::chrono::milliseconds next(Clock::time_point ended);

 private:
  std::optional<Clock::time_point> reloaded_;
  int quick_ends_ = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Any thread. False once the shell can no longer take the task (its loop has ended).
  bool post(std::function<void()> task);
  // Any thread: an exit request with this status that is not refused, then Exit, then run() returns it.
  void exit(int code);
  // Any thread: the platform's reopen (there is no Dock on Linux; tests use it).
  void post_reopen();

  // Main thread. Every request answers at once; the window changes when the platform gets to it.
  Result<void> create_window(const WindowDefinition& definition);
  Result<void> rebuild();  // window from the first definition
  Result<void> show(std::string_view window);
  Result<void> hide(std::string_view window);
  Result<void> unminimise(std::string_view window);
  Result<void> focus(std::string_view window);
  Result<void> set_skip_taskbar_off(std::string_view window);
  Result<void> request_close(std::string_view window);  // as the close button does, posted
  Result<bool> is_visible(std::string_view window);
  Result<bool> is_focused(std::string_view window);
  bool has_window(std::string_view window);
  // Fire and forget in the page's main world; the page policy does not apply.
  Result<void> evaluate(std::string_view window, std::string script);

  // Main thread: creates window `main` hidden, calls the setup hook, runs the loop; the exit status. When the
  // window or the setup fails, that is reported as a failed start and the status is start_failed_status.
  int run();

 protected:
  explicit Shell(Config config) : config_(std::move(config)) {}

  // For the backend: a message from the page (JSON text {"cmd","args"}) of this window and page URI.
  void on_message(const std::string& window, const std::string& uri, std::string_view message,
                  Reply::Deliver deliver);
  void on_window_event(const std::string& window, WindowEvent& event);
  void on_page_load(const std::string& window, LoadKind kind);
  void on_web_process_ended(const std::string& window, const std::string& reason);
  void on_last_window_closed();  // the shell would quit by itself
  void on_platform_quit();       // Ctrl+Q, SIGTERM, SIGINT, SIGHUP: straight to Exit with status 0
  const Config& config() const { return config_; }

  virtual bool post_impl(std::function<void()> task) = 0;
  virtual Result<void> create_window_impl(const WindowDefinition& definition) = 0;
  virtual Result<void> show_impl(std::string_view window) = 0;
  virtual Result<void> hide_impl(std::string_view window) = 0;
  virtual Result<void> unminimise_impl(std::string_view window) = 0;
  virtual Result<void> focus_impl(std::string_view window) = 0;
  virtual Result<void> skip_taskbar_off_impl(std::string_view window) = 0;
  virtual Result<void> close_impl(std::string_view window) = 0;
  virtual Result<bool> is_visible_impl(std::string_view window) = 0;
  virtual Result<bool> is_focused_impl(std::string_view window) = 0;
  virtual bool has_window_impl(std::string_view window) = 0;
  virtual Result<void> evaluate_impl(std::string_view window, const std::string& script) = 0;
  virtual void run_loop_impl() = 0;
  virtual void quit_loop_impl() = 0;

 private:
  void finish(int code);
  int failed_start(const std::string& message);

  Config config_;
  std::mutex post_mutex_;
  bool accepting_ = true;
  bool exiting_ = false;
  int exit_code_ = 0;
};

// The backend of this platform. Fails when there is no display or the web view cannot be set up.
Result<std::unique_ptr<Shell>> make_shell(Config config);

// The exit status of every start that failed.
inline constexpr int start_failed_status = 101;

// The title of the dialog that tells why the app did not start.
inline constexpr std::string_view start_failure_title = "Divodovo kon niet starten";

// A start that failed: the message on standard error and, where a display is at hand, in a dialog with the
// app's icon (32 x 32 RGBA) and one OK button until the user closes it; a start from the desktop menu has
// nobody reading standard error. The dialog carries the identifier as its window class, as the app's window
// does (Config::identifier). The caller ends the process.
void report_start_failure(const std::string& message, std::span<const unsigned char> icon_rgba,
                          const std::string& identifier);

// The page script API injected into every page: defines window.vostelHost.invoke(command, args).
std::string page_script_api();

}  // namespace vostel_recorder_app_lib::shell
