/*
 * Reacts to the shell's window and run events and to requests from sibling apps. Both sides meet
 * in the process-wide cells: window focus and an open request clear background_only, a wake stores
 * its time, and the recorder is reached through its cell. A sibling request can find a cell empty,
 * so each one checks the cell it needs and fails with a message. Only show_existing() has to cross
 * to the main thread; it posts its work and waits for the outcome.
 */
#include "runtime/callbacks.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "mac_qa/mac_qa.hpp"
#include "runtime/cells.hpp"
#include "support/support.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_recorder_app_lib {
namespace {

namespace companion = vostel_network::companion;
using shell::Json;

constexpr std::string_view main_window = "main";
// The asking app gives up after 5 s; an answer after that reaches nobody.
constexpr auto open_answer_limit = std::chrono::seconds(4);

}  // namespace

void window_event(shell::Shell& shell, const std::string& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::focus_changed:
      // Losing focus changes nothing; the flag is not set again here.
      if (event.focused) cells::background_only() = false;
      return;
    case shell::WindowEvent::Kind::close_requested:
      // Closing only hides: the recorder and any recording go on behind the window.
      event.prevent_close = true;
      (void)shell.hide(window);
      return;
  }
}

void run_event(shell::Shell& shell, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit_requested:
      if (!event.code) event.refused = true;
      return;
    case shell::RunEvent::Kind::exit:
      // The cell may be empty when no recorder was started. The shared pointer keeps the recorder
      // alive until close() returns.
      if (auto recorder = cells::recorder().get()) recorder->close();
      return;
    case shell::RunEvent::Kind::reopen:
      // An existing window may be hidden as well as minimised, so both are undone before it gets
      // the focus. A missing one is built first; if that fails, no QA record is written.
      if (shell.has_window(main_window)) {
        (void)shell.show(main_window);
        (void)shell.unminimise(main_window);
        (void)shell.focus(main_window);
      } else {
        if (!shell.rebuild()) return;
        (void)shell.show(main_window);
        (void)shell.focus(main_window);
      }
      mac_qa::reopened(shell, std::string(main_window));
      return;
  }
}

void web_process_ended(shell::Shell&, const std::string& window, const std::string& reason) {
  vostel_network::diagnostics::remember(
      "recorder", "Webproces van venster " + window + " gestopt (" + reason + "); pagina opnieuw geladen");
}

vostel::Result<void> on_wake() {
  // Holding the shared pointer keeps the recorder valid through the check, even if the cell is
  // emptied meanwhile.
  const auto recorder = cells::recorder().get();
  if (!recorder || !recorder->available()) return vostel::fail("Divodovo sluit af");
  // acquire() can refuse, and then the old wake time stays as it was.
  auto wake = cells::last_wake().acquire();
  if (!wake) return vostel::fail("Divodovo bezet");
  **wake = cells::Clock::now();
  return {};
}

vostel::Result<void> show_existing() {
  // Whatever follows, a sibling that asked for the window means the user wants this app.
  cells::background_only() = false;
  const auto app = cells::active_app().get();
  if (!app) return vostel::fail("Appvenster wordt nog gestart");
  shell::Shell& shell = **app;

  // Windows are only touched on the main thread; this thread waits for the requests to be made, not for
  // the window to appear.
  auto outcome = std::make_shared<std::promise<vostel::Result<void>>>();
  // The task shares ownership of the promise, so it can still set its value after this function
  // has given up waiting and returned.
  auto answer = outcome->get_future();
  const bool posted = shell.post([&shell, outcome] {
    if (!shell.has_window(main_window)) {
      outcome->set_value(vostel::fail("Appvenster nog niet gereed"));
      return;
    }
    (void)shell.set_skip_taskbar_off(main_window);
    // Stops at the first step that fails, so a window that cannot be shown is neither unminimised
    // nor focused.
    if (!shell.show(main_window) || !shell.unminimise(main_window) || !shell.focus(main_window)) {
      outcome->set_value(vostel::fail("Appvenster kon niet openen"));
      return;
    }
    outcome->set_value({});
  });
  // A refused post is tested first, which spares the caller a 4 s wait for a task that will not
  // run.
  if (!posted || answer.wait_for(open_answer_limit) != std::future_status::ready) {
    return vostel::fail("Appvenster kon niet openen");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return vostel::fail("Appvenster kon niet openen");
  }
}

vostel::Result<Json> on_query(const companion::Query& query) {
  const auto recorder = cells::recorder().get();
  if (!recorder) return vostel::fail("Divodovo is afgesloten");
  std::string_view path;
  // The two status kinds choose a recorder path and go on below; diagnostics answers at once from
  // the support module, though it too needs a recorder in the cell.
  switch (query.kind()) {
    case companion::Query::Kind::recorder_mac_status:
      path = "state";
      break;
    case companion::Query::Kind::recorder_mac_find:
      path = "launcher_find";
      break;
    case companion::Query::Kind::diagnostics:
      return support::snapshot();
    case companion::Query::Kind::diagnostic_upload:
    case companion::Query::Kind::support:
      return vostel::fail("Onbekende Divodovo-lezing");
  }
  auto state = recorder->api(path, Json::object());
  if (!state) return std::unexpected(state.error());
  Json answer = Json::object();
  // Only these two parts of the recorder's state go to the sibling. One that is missing is sent as
  // null, so both names are present in each successful answer.
  for (const char* name : {"host", "launcher"})
    answer[name] = state->contains(name) ? (*state)[name] : Json();
  return answer;
}

}  // namespace vostel_recorder_app_lib
