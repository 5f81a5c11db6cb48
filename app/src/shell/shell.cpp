/*
 * Carries page calls to the command handler and runs the shell's life from first window to exit
 * status, leaving the platform work to the backend's _impl methods. A page message is parsed,
 * checked against the grants and handed on with a Reply, whose answer travels back through post()
 * to the main thread. Ending goes through finish(), which closes post() before the exit event and
 * the loop's quit. post_mutex_ guards accepting_, the one flag here that other threads reach;
 * exiting_ and exit_code_ belong to the main thread.
 */
#include "shell/shell.hpp"

#include <algorithm>

#include "description/grants.hpp"
#include "shell/host_values.hpp"
#include "vostel/json.hpp"

namespace vostel_recorder_app_lib::shell {

// Shared by the copies of one Reply. When the last copy goes, the destructor rejects a call that
// is still open.
struct Reply::State {
  Deliver deliver;
  Post post;
  std::atomic<bool> answered{false};

  void send(std::string envelope) {
    // The exchange lets one caller through, so with answers racing on two threads the first wins
    // and later ones are dropped.
    if (answered.exchange(true)) return;
    // After the loop has ended the post fails and the answer is dropped with it.
    post([deliver = deliver, envelope = std::move(envelope)]() mutable { deliver(std::move(envelope)); });
  }
  ~State() {
    if (!answered.load()) send(Json{{"ok", false}, {"error", "Opdracht afgebroken"}}.dump());
  }
};

Reply::Reply(Deliver deliver, Post post) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->post = std::move(post);
}

void Reply::resolve(const Json& value) const {
  Json envelope = {{"ok", true}, {"value", value}};
  // With the replace handler, invalid UTF-8 in the value becomes U+FFFD; the default handler would
  // throw and leave the call without this answer.
  state_->send(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Reply::reject(std::string_view text) const {
  Json envelope = {{"ok", false}, {"error", std::string(text)}};
  state_->send(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string not_found_error(std::string_view command) {
  return "Onbekende opdracht: " + std::string(command);
}
std::string refused_error(std::string_view command) {
  return "Opdracht niet toegestaan: " + std::string(command);
}
std::string argument_error(std::string_view argument, std::string_view command) {
  return "Argument " + std::string(argument) + " ontbreekt of heeft een verkeerd type bij opdracht " +
         std::string(command);
}

namespace {

// A message may nest deeper than any one value, so that a value past the limit is still read and can be
// named in the argument error instead of making the whole message unreadable.
constexpr std::size_t message_depth_limit = 2 * vostel::json::max_depth;

// Levels of nesting: a plain value is 0, [] is 1 and [[1]] is 2. It recurses once per level, which
// the parse limit in on_message() bounds for page input.
std::size_t depth(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const Json& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

// Null when the argument is absent or nested too deep, so callers report both alike. The pointer
// looks into call.args and is good only while that stays unchanged.
const Json* find_argument(const Call& call, std::string_view name) {
  if (!call.args.is_object()) return nullptr;
  const auto it = call.args.find(name);
  if (it == call.args.end() || depth(*it) > vostel::json::max_depth) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> text_argument(const Call& call, std::string_view name) {
  const Json* value = find_argument(call, name);
  if (!value || !value->is_string()) return vostel::fail(argument_error(name, call.command));
  return value->get<std::string>();
}

Result<bool> boolean_argument(const Call& call, std::string_view name) {
  const Json* value = find_argument(call, name);
  if (!value || !value->is_boolean()) return vostel::fail(argument_error(name, call.command));
  return value->get<bool>();
}

// A JSON null that was sent counts as present and is returned.
Result<Json> any_argument(const Call& call, std::string_view name) {
  const Json* value = find_argument(call, name);
  if (!value) return vostel::fail(argument_error(name, call.command));
  return *value;
}

bool Shell::post(std::function<void()> task) {
  // Held across post_impl() so that finish() cannot close the shell between the check and the
  // hand-over. post_impl() must therefore queue the task and not run it at once: an exit task
  // would lock this mutex again in finish().
  std::lock_guard lock(post_mutex_);
  if (!accepting_) return false;
  return post_impl(std::move(task));
}

void Shell::exit(int code) {
  post([this, code] {
    RunEvent requested{RunEvent::Kind::exit_requested, code};
    // The hook is told, but its refused flag is not read: an exit with a code goes on regardless.
    if (config_.hooks.run_event) config_.hooks.run_event(*this, requested);
    finish(code);
  });
}

void Shell::post_reopen() {
  post([this] {
    RunEvent reopen{RunEvent::Kind::reopen, std::nullopt};
    if (config_.hooks.run_event) config_.hooks.run_event(*this, reopen);
  });
}

void Shell::on_last_window_closed() {
  RunEvent requested{RunEvent::Kind::exit_requested, std::nullopt};
  if (config_.hooks.run_event) config_.hooks.run_event(*this, requested);
  // Here the hook can refuse, which keeps the loop running without a window; with no hook the
  // shell ends with status 0.
  if (!requested.refused) finish(0);
}

void Shell::on_platform_quit() {
  finish(0);
}

void Shell::finish(int code) {
  // The first end wins: after exit(3), a platform quit leaves the status at 3. Setting the flag
  // before the exit hook also stops that hook from starting a second round.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  {
    // Whatever is posted from here on would never run: the loop ends after this event.
    std::lock_guard lock(post_mutex_);
    accepting_ = false;
  }
  RunEvent done{RunEvent::Kind::exit, code};
  if (config_.hooks.run_event) config_.hooks.run_event(*this, done);
  quit_loop_impl();
}

Result<void> Shell::create_window(const WindowDefinition& definition) {
  if (has_window_impl(definition.label)) return vostel::fail("Venster bestaat al: " + definition.label);
  return create_window_impl(definition);
}

Result<void> Shell::rebuild() {
  if (config_.windows.empty()) return vostel::fail("Geen vensterdefinitie");
  return create_window(config_.windows.front());
}

Result<void> Shell::show(std::string_view window) {
  return show_impl(window);
}
Result<void> Shell::hide(std::string_view window) {
  return hide_impl(window);
}
Result<void> Shell::unminimise(std::string_view window) {
  return unminimise_impl(window);
}
Result<void> Shell::focus(std::string_view window) {
  return focus_impl(window);
}
Result<void> Shell::set_skip_taskbar_off(std::string_view window) {
  return skip_taskbar_off_impl(window);
}
Result<bool> Shell::is_visible(std::string_view window) {
  return is_visible_impl(window);
}
Result<bool> Shell::is_focused(std::string_view window) {
  return is_focused_impl(window);
}
bool Shell::has_window(std::string_view window) {
  return has_window_impl(window);
}
Result<void> Shell::evaluate(std::string_view window, std::string script) {
  return evaluate_impl(window, script);
}

Result<void> Shell::request_close(std::string_view window) {
  if (!has_window_impl(window)) return vostel::fail("Venster bestaat niet: " + std::string(window));
  // Never re-entrantly inside a page call: the close runs from the loop, as the close button's would.
  const bool posted = post([this, label = std::string(window)] { (void)close_impl(label); });
  if (!posted) return vostel::fail("Venster kan het verzoek niet meer aannemen");
  return {};
}

int Shell::run() {
  if (auto created = rebuild(); !created) {
    return failed_start("Venster main kon niet worden gemaakt: " + created.error());
  }
  if (config_.hooks.setup) {
    if (auto setup = config_.hooks.setup(*this); !setup) {
      return failed_start(std::string(start_failure_title) + ": " + setup.error());
    }
  }
  // A quit handled during setup has already been through finish(), so the loop is skipped and its
  // status returned.
  if (!exiting_) run_loop_impl();
  std::lock_guard lock(post_mutex_);
  accepting_ = false;
  return exit_code_;
}

int Shell::failed_start(const std::string& message) {
  {
    // Nothing posted meanwhile may show the window behind the dialog.
    std::lock_guard lock(post_mutex_);
    accepting_ = false;
  }
  // Runs before the report because the dialog can stay open until the user closes it. This path
  // sends no exit event.
  if (config_.hooks.start_failed) config_.hooks.start_failed();
  report_start_failure(message, config_.icon_rgba, config_.identifier);
  return start_failed_status;
}

void Shell::on_message(const std::string& window, const std::string& uri, std::string_view message,
                       Reply::Deliver deliver) {
  // The reply holds a bare pointer to this shell, so the shell must outlive any copy a handler
  // keeps.
  Reply reply(std::move(deliver), [this](std::function<void()> task) { return post(std::move(task)); });
  // Read like any outside input: strictly and with a nesting limit, so a deep value cannot make a later
  // copy or dump recurse without bound. Each argument is held to the values' own limit when it is read.
  auto read = vostel::json::parse_strict(message, message_depth_limit);
  Json parsed = read ? std::move(*read) : Json();
  // A failed parse left a null value, so unreadable text and a missing or non-text cmd end in the
  // same rejection.
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply.reject("Ongeldige opdracht");
    return;
  }
  Call call{parsed["cmd"].get<std::string>(), Json::object(), window, reply};
  if (auto args = parsed.find("args"); args != parsed.end() && args->is_object())
    call.args = std::move(*args);
  if (grants::check(window, uri, call.command) != grants::Access::command) {
    if (config_.hooks.refused) config_.hooks.refused(window, uri, call.command);
    reply.reject(refused_error(call.command));
    return;
  }
  // A handler may return true and answer later from its own copy of the reply; if it keeps none,
  // the call is rejected as the last copy goes.
  if (!config_.hooks.command || !config_.hooks.command(call)) reply.reject(not_found_error(call.command));
}

void Shell::on_window_event(const std::string& window, WindowEvent& event) {
  if (config_.hooks.window_event) config_.hooks.window_event(*this, window, event);
}

void Shell::on_page_load(const std::string& window, LoadKind kind) {
  if (config_.hooks.page_load) config_.hooks.page_load(*this, window, kind);
}

void Shell::on_web_process_ended(const std::string& window, const std::string& reason) {
  if (config_.hooks.web_process_ended) config_.hooks.web_process_ended(*this, window, reason);
}

// Ends at 0 s, 3 s and 6 s give delays of 0, 1 and 2 s; further quick ends give 4, 8, 16, 32 and
// then 60 s. An end 10 s or more after the last reload starts again at 0.
std::chrono::milliseconds ReloadBackoff::next(Clock::time_point ended) {
  if (reloaded_ && ended - *reloaded_ < soon) {
    ++quick_ends_;
  } else {
    quick_ends_ = 0;
  }
  std::chrono::milliseconds delay(0);
  if (quick_ends_ > 0) {
    // Capping the shift at 6 keeps it defined however high the count climbs; 64 s is then cut to
    // longest.
    delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::min(quick_ends_ - 1, 6)),
                                                longest);
  }
  // Counted from the planned reload, so the wait itself does not pass for time the page ran well.
  reloaded_ = ended + delay;
  return delay;
}

// The backend must register its message handler under host::ipc_object and answer with the
// envelope text; without that handler the script defines nothing. invoke() unpacks the envelope,
// so the page gets the bare value or a rejection with the error text. Arguments that cannot be
// turned into JSON, such as a cyclic object, reject without a message being sent.
std::string page_script_api() {
  const std::string name(host::ipc_object);
  return "(function () {\n"
         "  'use strict';\n"
         "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  var channel = handlers && handlers." +
         name +
         ";\n"
         "  if (!channel) return;\n"
         "  var post = channel.postMessage.bind(channel);\n"
         "  function invoke(command, args) {\n"
         "    var message;\n"
         "    try {\n"
         "      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });\n"
         "    } catch (error) {\n"
         "      return Promise.reject(String(error && error.message || error));\n"
         "    }\n"
         "    return post(message).then(function (text) {\n"
         "      var answer = JSON.parse(text);\n"
         "      if (answer.ok) return answer.value;\n"
         "      throw answer.error;\n"
         "    });\n"
         "  }\n"
         "  Object.defineProperty(window, '" +
         name +
         "', {\n"
         "    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: "
         "false\n"
         "  });\n"
         "})();\n";
}

}  // namespace vostel_recorder_app_lib::shell
