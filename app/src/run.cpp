#include "run.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app_updates.hpp"
#include "commands/api.hpp"
#include "commands/dispatcher.hpp"
#include "description/description.hpp"
#include "description/icon.hpp"
#include "mac_qa/mac_qa.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/runtime.hpp"
#include "support/support.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_recorder_app_lib {

void end_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

namespace {

// The single-instance lock: held from the entry until the process ends, or until a failed start lets go.
std::optional<vostel_network::companion::Instance>& instance() {
  static auto* held = new std::optional<vostel_network::companion::Instance>();
  return *held;
}

// A failed start holds nothing while its report waits: nothing follows songs behind the dialog, and a
// second start meets the same cause at once instead of waiting for the lock and blaming it. The runtime
// stops before the lock goes, so that the next instance finds the ports free.
void let_go() {
  stop_runtime();
  instance().reset();
}

// Before the description exists the mark is drawn here; it is the same drawing the window gets.
[[noreturn]] void start_failed(const std::string& message) {
  let_go();
  shell::report_start_failure(message, draw_mark(32), std::string(app_identifier));
  end_process(shell::start_failed_status);
}

}  // namespace

void run_app() {
  // Before anything else: no thread, no shell and no data folder exist until this process is the instance.
  auto entry =
      vostel_network::companion::desktop_entry(vostel_network::companion::App::recorder, entry_limit());
  if (!entry) start_failed(entry.error());
  if (!*entry) return;
  // Its descriptor is released by the end of the process.
  instance().emplace(std::move(**entry));

  std::optional<vostel::Result<Description>> assembled;
  if (auto started = run::on_startup_thread([&] { assembled = run::inner(pages::embedded_pages()); });
      !started) {
    start_failed(started.error());
  }
  if (!assembled->has_value())
    start_failed("De appbeschrijving kon niet worden gemaakt: " + assembled->error());
  // Kept for the process's life: the shell and its hooks refer to it until the end.
  static const Description description = std::move(**assembled);
  static commands::JobPool* pool = new commands::JobPool();

  shell::Shell* shell_ref = nullptr;
  commands::Bodies bodies;
  bodies.api = [](const std::string& path, shell::Json body) { return api(path, std::move(body)); };
  bodies.support_api = [](shell::Json input) { return support::support_api(input); };
  bodies.app_update_check = [](bool force) { return app_updates::app_update_check(force); };
  bodies.app_update_download = [](shell::Json release, bool confirmed) {
    return app_updates::app_update_download(release, confirmed);
  };
  bodies.app_update_open = [] { return app_updates::app_update_open(); };
  bodies.app_update_info = [] { return vostel::Result<shell::Json>(app_updates::app_update_info()); };
  bodies.qa_report = [](shell::Json result) { return mac_qa::qa_report(result); };
  bodies.qa_window = [&shell_ref](const std::string& window, const std::string& action) {
    return mac_qa::qa_window(*shell_ref, window, action);
  };
  static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(bodies), *pool);

  shell::Config config;
  config.identifier = description.identifier;
  config.windows = description.windows;
  config.pages = description.pages;
  config.policy = description.policy;
  config.icon_rgba = description.window_icon;
  config.hooks.page_load = [](shell::Shell& shell, const std::string& window, shell::LoadKind kind) {
    mac_qa::loaded(shell, window, kind);
  };
  config.hooks.command = [](shell::Call& call) { return (*dispatcher)(call); };
  config.hooks.setup = setup;
  config.hooks.window_event = window_event;
  config.hooks.run_event = run_event;
  config.hooks.web_process_ended = web_process_ended;
  config.hooks.start_failed = let_go;
  // A start in background may wait hours for its window: no web engine runs until the window is shown.
  config.views_on_first_show = vostel_network::companion::background();

  auto made = shell::make_shell(std::move(config));
  if (!made) start_failed(std::string(shell::start_failure_title) + ": " + made.error());
  // Leaked on purpose: the process ends inside, without destructors racing detached threads.
  shell::Shell* shell = made->release();
  shell_ref = shell;
  end_process(shell->run());
}

}  // namespace vostel_recorder_app_lib
