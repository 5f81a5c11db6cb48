#include "run.hpp"

#include <cstdio>
#include <optional>

#include "app_updates.hpp"
#include "commands/api.hpp"
#include "commands/dispatcher.hpp"
#include "description/description.hpp"
#include "mac_qa/mac_qa.hpp"
#include "support/support.hpp"

namespace vostel_recorder_app_lib {

int run_app() {
  std::optional<vostel::Result<Description>> assembled;
  if (auto started = run::on_startup_thread([&] { assembled = run::inner(pages::embedded_pages()); });
      !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 101;
  }
  if (!assembled->has_value()) {
    std::fprintf(stderr, "%s\n", assembled->error().c_str());
    return 101;
  }
  // Kept for the process's life: the shell and its hooks refer to it until _exit.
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
  config.windows = description.windows;
  config.pages = description.pages;
  config.policy = description.policy;
  config.icon_rgba = description.window_icon;
  config.hooks.command = [](shell::Call& call) { return (*dispatcher)(call); };
  config.hooks.page_load = [](shell::Shell& shell, const std::string& window, shell::LoadKind kind) {
    mac_qa::loaded(shell, window, kind);
  };
  config.hooks.window_event = [](shell::Shell& shell, const std::string& window, shell::WindowEvent& event) {
    // Closing only hides: the recorder keeps running behind the window.
    if (event.kind == shell::WindowEvent::Kind::close_requested) {
      event.prevent_close = true;
      (void)shell.hide(window);
    }
  };
  config.hooks.run_event = [](shell::Shell& shell, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit_requested && !event.code) event.refused = true;
    if (event.kind == shell::RunEvent::Kind::reopen) {
      if (!shell.has_window("main")) (void)shell.rebuild();
      (void)shell.show("main");
      (void)shell.unminimise("main");
      (void)shell.focus("main");
      mac_qa::reopened(shell, "main");
    }
  };
  config.hooks.setup = [](shell::Shell& shell) -> vostel::Result<void> {
    if (auto shown = shell.show("main"); !shown) return shown;
    return shell.focus("main");
  };

  auto made = shell::make_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "Divodovo kon niet starten: %s\n", made.error().c_str());
    return 101;
  }
  shell_ref = made->get();
  // Leaked on purpose: the process ends with _exit, without destructors racing detached threads.
  return made->release()->run();
}

}  // namespace vostel_recorder_app_lib
