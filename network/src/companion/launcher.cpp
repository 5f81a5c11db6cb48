/*
 * Makes sure an app is running and answering, and starts it when it is not. A call takes the app's
 * gate, tries to wake a running instance, and failing that starts the installed program, as a Mac
 * bundle or through a desktop entry, and polls until it answers or the limit passes. The gate
 * remembers when a launch last failed, so that calls shortly afterwards are refused without
 * starting anything. The free functions at the end share one launcher for the whole process.
 */
#include <cstdlib>
#include <thread>

#include "desktop.hpp"
#include "vostel/lock.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_network::companion {

// One gate for each app, so a slow launch of one app does not hold up calls for another.
struct Launcher::Gates {
  struct Gate {
    // Empty when no failure is remembered, and then a launch may be tried at once.
    std::optional<std::chrono::steady_clock::time_point> failed_launch;
  };
  std::array<vostel::Guarded<Gate>, apps.size()> gates;
};

namespace {

using namespace std::chrono_literals;
using vostel::fail;
using SteadyClock = std::chrono::steady_clock;

constexpr auto retry_pause = 3s;
constexpr auto ready_limit = 10s;
constexpr auto ready_poll = 100ms;
constexpr std::array<const char*, 4> test_environment = {"VOSTEL_SHOW_DATA", "KORVANE_NATIVE_DATA",
                                                         "VOSTEL_RECORDER_DATA", "VOSTEL_OXLI_DEV_ORIGIN"};

// Used as an index into the gates, so the numeric value of an App must stay below apps.size().
std::size_t index_of(App app) {
  return static_cast<std::size_t>(app);
}

// False both when no endpoint is found and when the contact fails, for instance because the
// instance that wrote the endpoint has ended.
bool wake(App app) {
  auto found = endpoint(app);
  return found && contact(app, *found, false);
}

// Starts the installed Mac bundle in background through "/usr/bin/open"; the failure's own text.
Result<void> open_bundle(App app, const Launcher::Options& options, const char* home) {
  const std::string bundle = "VOSTEL " + std::string(display_name(app)) + ".app";
  std::optional<std::filesystem::path> found;
  // The user's own folder comes first, so a bundle there wins over one in the system folder.
  for (const auto& folder : {std::filesystem::path(home) / "Applications", options.system_applications}) {
    std::error_code error;
    if (std::filesystem::is_directory(folder / bundle, error)) {
      found = folder / bundle;
      break;
    }
  }
  if (!found) return fail(bundle + " is niet geïnstalleerd op deze Mac");
  // The open command does not wait for the app to end, so this wait covers only the hand-over;
  // launch polls for readiness. The -g flag keeps the app from coming to the front and -j starts
  // it hidden.
  auto status = options.runner(
      {"/usr/bin/open", "-g", "-j", found->string(), "--args", std::string(background_argument)},
      vostel::process::Wait::until_exit);
  if (!status || *status != 0) return fail("App kon niet starten");
  return {};
}

// Starts the app through its desktop entry, named after its identifier, in background.
Result<void> start_entry(App app) {
  const std::string entry = "nl.vostel." + std::string(identifier(app)) + ".desktop";
  switch (
      desktop::start_in_background(entry, std::string(background_action), std::string(background_argument))) {
    case desktop::Started::started:
      return {};
    case desktop::Started::not_installed:
      return fail("VOSTEL " + std::string(display_name(app)) + " is niet geïnstalleerd op deze computer");
    case desktop::Started::failed:
      break;
  }
  return fail("App kon niet starten");
}

// Starts the installed app in background and waits until it answers; the failure's own text.
Result<void> launch(App app, const Launcher::Options& options) {
  for (const char* variable : test_environment) {
    // A variable that is set to an empty value also stops the start.
    if (std::getenv(variable) != nullptr) {
      return fail(
          "Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app gestart");
    }
  }
  const char* home = std::getenv("HOME");
  // Needed for a desktop entry too, although only the bundle search uses the value.
  if (home == nullptr) return fail("Appinstallatie ontbreekt");
  auto started = options.installed == Launcher::Installed::mac_bundle ? open_bundle(app, options, home)
                                                                      : start_entry(app);
  if (!started) return started;
  const auto deadline = SteadyClock::now() + options.ready_limit;
  // Waking comes before the look at the clock, so it is tried at least once even with a limit of
  // 0, and a slow last try can run past the deadline.
  for (;;) {
    if (wake(app)) return {};
    if (SteadyClock::now() >= deadline) {
      return fail("de achtergrondfunctie is niet gereed. Open of update de app en controleer de koppeling");
    }
    std::this_thread::sleep_for(ready_poll);
  }
}

}  // namespace

Launcher::Launcher(Options options) : options_(std::move(options)), gates_(std::make_unique<Gates>()) {}

// Defined here, where Gates is complete, because unique_ptr must be able to delete it.
Launcher::~Launcher() = default;

Result<void> Launcher::ensure(App app) {
  // Held for the whole call: a second call for the same app waits for the first.
  auto gate = gates_->gates[index_of(app)].acquire();
  if (!gate) return fail("Appstart bezet");
  if (wake(app)) {
    (*gate)->failed_launch.reset();
    return {};
  }
  const auto& failed = (*gate)->failed_launch;
  // After a failure at 0 s, a call at 2.9 s is refused and one at 3 s may launch again. An app
  // started by other means in between is still found by the wake above.
  if (failed && SteadyClock::now() - *failed < retry_pause) {
    return fail(std::string(display_name(app)) +
                " kon nog niet starten; probeer over enkele seconden opnieuw");
  }
  if (wake(app)) {
    (*gate)->failed_launch.reset();
    return {};
  }
  // The failure is timed when launch returns, so the pause begins after the wait for readiness and
  // not at the start.
  if (auto launched = launch(app, options_); !launched) {
    (*gate)->failed_launch = SteadyClock::now();
    return fail("VOSTEL " + std::string(display_name(app)) + ": " + launched.error());
  }
  (*gate)->failed_launch.reset();
  return {};
}

void Launcher::mark_gate_failed(App app) {
  gates_->gates[index_of(app)].mark_failed();
}

// Takes the gates one by one, so it can wait behind a launch under way; a gate that cannot be
// acquired is passed over.
void Launcher::forget_failed_launches() {
  for (auto& gate : gates_->gates) {
    if (auto held = gate.acquire()) (*held)->failed_launch.reset();
  }
}

namespace {

Launcher& process_launcher() {
  // Made on first use and never destroyed: a detached thread may still be inside a call while the process
  // exits, holding a gate.
  static Launcher& launcher = *new Launcher;
  return launcher;
}

}  // namespace

Result<void> ensure(App app) {
  return process_launcher().ensure(app);
}

void forget_failed_launches_for_tests() {
  process_launcher().forget_failed_launches();
}

}  // namespace vostel_network::companion
