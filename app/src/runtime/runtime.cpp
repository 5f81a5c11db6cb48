#include "runtime/runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "mac_qa/mac_qa.hpp"
#include "runtime/callbacks.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel/thread_name.hpp"
#include "vostel/utf8.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_recorder_core/settings.hpp"

namespace vostel_recorder_app_lib {
namespace {

namespace companion = vostel_network::companion;
using vostel_recorder_core::Divodovo;

// A recorder thread in the middle of a REAPER request ends within that request's time-out.
constexpr auto stop_limit = std::chrono::seconds(5);

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// A positive whole number of milliseconds, or nothing.
std::optional<std::chrono::milliseconds> milliseconds(const char* name) {
  const auto value = environment(name);
  if (!value || value->empty() || value->size() > 12) return std::nullopt;
  long long total = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    total = total * 10 + (c - '0');
  }
  if (total == 0) return std::nullopt;
  return std::chrono::milliseconds(total);
}

// What the system says when a folder or file refused the start: no right to it, a full or read-only disk,
// something else in its place. A port, a thread, a wake or the random source that failed is no place's
// fault, and naming the folder then would send the band looking in the wrong place.
bool folder_at_fault(const std::string& error) {
  for (const int place_error : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, ENOTDIR, EISDIR, EEXIST, ENOTEMPTY,
                                ENOENT, ELOOP, ENAMETOOLONG, EIO, EFBIG}) {
    if (error == vostel::files::failure_text(place_error) || error == vostel::system_message(place_error))
      return true;
  }
  return false;
}

void start_setlist_metadata() {
  try {
    std::thread([] {
      vostel::set_thread_name("recorder-setlist-metadata");
      (void)companion::ensure(companion::App::setlist);
    }).detach();
  } catch (const std::system_error&) {
    // The setlist app is asked again before following is switched on.
  }
}

}  // namespace

std::string failure_message(StartStep step, const std::string& error, const std::filesystem::path& folder) {
  const auto at = [&error](const std::filesystem::path& place) { return error + ": " + place.string(); };
  if (step == StartStep::companion_server) {
    // Its socket, key and thread are no places.
    if (error == companion::folder_missing) return at(folder);
    if (error == companion::endpoint_not_stored) return at(folder / companion::endpoint_file_name);
    return error;
  }
  // The recorder's start reads several files; only its own settings texts say which one was at fault. The USB
  // files name themselves, and a refused folder or file that names none is the data folder.
  if (error == vostel_recorder_core::settings_damaged || error == vostel_recorder_core::host_refused)
    return at(folder / "settings.json");
  if (error == vostel_recorder_core::settings_previous_damaged) return at(folder / "settings.previous");
  if (error.starts_with("Samplekeuze")) return at(folder / "sample-source.json");
  if (error.find(folder.string()) == std::string::npos && folder_at_fault(error)) return at(folder);
  return error;
}

std::uint16_t title_port(std::optional<std::string_view> value) {
  if (!value) return default_title_port;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return default_title_port;
  unsigned long number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_title_port;
    number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) return default_title_port;
  }
  return static_cast<std::uint16_t>(number);
}

RuntimeOptions runtime_options() {
  RuntimeOptions options;
  // Only a self-check run may shorten the watchdog, so that a test sees the idle exit without waiting hours.
  if (mac_qa::directory()) {
    if (auto period = milliseconds("VOSTEL_QA_IDLE_PERIOD_MS")) options.watchdog.period = *period;
    if (auto limit = milliseconds("VOSTEL_QA_IDLE_LIMIT_MS")) options.watchdog.limit = *limit;
  }
  return options;
}

std::chrono::milliseconds entry_limit() {
  // Only a self-check run may shorten it, so that a test of a silent instance does not wait 12 s.
  if (mac_qa::directory()) {
    if (auto limit = milliseconds("VOSTEL_QA_ENTRY_LIMIT_MS")) return *limit;
  }
  return companion::entry_limit;
}

vostel::Result<Divodovo> runtime(const std::filesystem::path& data_folder) {
  return runtime(data_folder, runtime_options());
}

vostel::Result<Divodovo> runtime(const std::filesystem::path& data_folder, const RuntimeOptions& options) {
  auto held = cells::start_lock().acquire();
  if (!held) return vostel::fail("Divodovo start bezet");
  if (auto running = cells::recorder().get()) return *running;

  auto port = environment("VOSTEL_RECORDER_PORT");
  if (port && !vostel::utf8::valid(*port)) port.reset();
  auto started = Divodovo::start(data_folder / "settings.json", title_port(port), options.recorder);
  if (!started) return vostel::fail(failure_message(StartStep::recorder, started.error(), data_folder));
  cells::recorder().set(*started);

  auto server =
      companion::Server::start_with_query(data_folder, companion::App::recorder, on_wake, show_existing,
                                          [](companion::Query query) { return on_query(query); });
  if (!server) {
    return vostel::fail(failure_message(StartStep::companion_server, server.error(), data_folder));
  }
  cells::companion().set(std::move(*server));

  start_setlist_metadata();
  cells::background_only() = companion::background();
  {
    auto wake = cells::last_wake().acquire();
    if (!wake) return vostel::fail("Divodovo bezet");
    **wake = options.watchdog.now();
  }

  std::weak_ptr<const Divodovo> watched = cells::recorder().get();
  try {
    options.watchdog.start([watched, watchdog = options.watchdog] { watch_idle(watched, watchdog); });
  } catch (const std::system_error& error) {
    // Fatal, but through the setup like every failed start: what runs is stopped before the report waits.
    return vostel::fail("Inactiviteitsbewaking kon niet starten: " + error.code().message());
  }
  return *started;
}

void stop_runtime() {
  // The server first: no sibling may reach the recorder while it closes. Dropping it joins its listener.
  (void)cells::companion().take();
  if (auto recorder = cells::recorder().get()) (void)recorder->close_and_wait(stop_limit);
}

void watch_idle(std::weak_ptr<const Divodovo> recorder, WatchdogOptions options) {
  for (;;) {
    std::this_thread::sleep_for(options.period);
    const auto running = recorder.lock();
    if (!running || !running->available()) return;
    if (!cells::background_only()) continue;
    bool idle = false;
    if (auto wake = cells::last_wake().acquire()) {
      idle = **wake && options.now() - ***wake >= options.limit;
    }
    if (!idle || running->background_busy()) continue;
    running->close();
    if (auto app = cells::active_app().get()) (*app)->exit(0);
    return;
  }
}

vostel::Result<std::filesystem::path> data_folder() {
  if (auto value = environment("VOSTEL_RECORDER_DATA"); value && vostel::utf8::valid(*value)) {
    return std::filesystem::path(*value);
  }
  return companion::default_app_dir(companion::App::recorder);
}

vostel::Result<void> setup(shell::Shell& shell) {
  cells::active_app().set(&shell);
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  if (auto started = runtime(*folder); !started) return std::unexpected(started.error());
  if (companion::background()) return {};
  if (!shell.has_window("main")) return {};
  return shell.show("main");
}

}  // namespace vostel_recorder_app_lib
