#include "vostel_recorder_core/divodovo.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "reaper_start.hpp"
#include "recorder_thread.hpp"
#include "suite_profile_reader.hpp"
#include "usb_side.hpp"
#include "vostel/lock.hpp"
#include "vostel/uuid.hpp"
#include "vostel/wake.hpp"
#include "vostel_recorder_core/action.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/sample_control.hpp"
#include "vostel_recorder_core/settings.hpp"

namespace vostel_recorder_core {
namespace {

namespace json = vostel::json;
using vostel::fail;
using vostel::lock;

constexpr std::string_view closing_message = "Divodovo sluit af";
constexpr std::string_view queue_gone = "Divodovo gesloten";

// A missing or non-text "host" counts as empty text, which the check refuses.
Result<std::string> requested_host(const json::Json& body) {
  const std::string* text = json::as_text(json::member(body, "host"));
  return validate_host(text != nullptr ? std::string_view(*text) : std::string_view());
}

}  // namespace

struct Divodovo::Shared {
  std::filesystem::path data_folder;
  std::shared_ptr<SharedView> view;
  std::shared_ptr<std::atomic<bool>> closing;
  ActionQueue::Sender actions;
  RecorderOptions options;
  std::shared_ptr<const vostel::Wake> requests;  // the recorder thread's, signalled after each queued action
  std::shared_ptr<const vostel::Wake>
      stop;  // every sleeping thread's, signalled once the closing flag is set
  std::shared_ptr<const vostel::Wake> ports_free;  // signalled once no thread holds a port any more
};

json::Json state_object(const View& view) {
  // Built in place: an initializer list would copy every member twice, and the page asks every 300 ms.
  json::Json::object_t object;
  json::append(object, "busy", view.busy);
  json::append(object, "connected", view.connected);
  json::append(object, "enabled", view.enabled);
  json::append(object, "error", view.error);
  json::append(object, "host", view.host);
  json::append(object, "launcher", view.launcher);
  json::append(object, "local_error", view.local_error);
  json::append(object, "network_error", view.network_error);
  json::append(object, "reaper_closed", view.reaper_closed);
  json::append(object, "remote", view.remote);
  json::append(object, "song", view.song ? view.song->to_json() : json::Json(nullptr));
  json::append(object, "start_notice", view.start_notice);
  json::append(object, "starting_reaper", view.starting_reaper);
  json::append(object, "suite_profile", view.suite_profile);
  json::append(object, "suite_profile_error", view.suite_profile_error);
  json::append(object, "uncertain", view.uncertain);
  json::append(object, "usb", usb_side::state(view));
  return json::Json(std::move(object));
}

Result<Divodovo> Divodovo::start(const std::filesystem::path& settings_path, std::uint16_t title_port,
                                 RecorderOptions options) {
  if (!settings_path.has_parent_path()) return fail("Instellingenmap ontbreekt");
  const auto data_folder = settings_path.parent_path();
  std::error_code created;
  std::filesystem::create_directories(data_folder, created);
  if (created) return fail(created.message());

  auto settings = load_settings(settings_path);
  if (!settings) return std::unexpected(settings.error());
  if (auto host = validate_host(settings->host); !host) return std::unexpected(host.error());
  // Every command names this run's session; without a random source there is no honest one to name.
  auto session = vostel::uuid::new_v4();
  if (!session) return std::unexpected(session.error());
  if (auto saved = atomic(settings_path, *settings); !saved) return std::unexpected(saved.error());

  // Made before any thread starts: every one of them sleeps on these.
  auto requests = vostel::Wake::open_shared();
  if (!requests) return std::unexpected(requests.error());
  auto stop = vostel::Wake::open_shared();
  if (!stop) return std::unexpected(stop.error());
  auto ports_free = vostel::Wake::open_shared();
  if (!ports_free) return std::unexpected(ports_free.error());
  const std::shared_ptr<const vostel::Wake> request_wake = *requests;
  const std::shared_ptr<const vostel::Wake> stop_wake = *stop;
  // Shared by the threads that hold a port; the last one to end signals that both ports are free.
  const std::shared_ptr<const void> holds_ports(nullptr,
                                                [free = *ports_free](const void*) { free->signal(); });

  auto controller = usb::Controller::start(data_folder, options.mixer);
  if (!controller) return std::unexpected(controller.error());

  auto view = std::make_shared<SharedView>();
  view->view.host = settings->host;
  view->view.launcher = launcher::status(data_folder);
  view->view.usb = *controller;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  const auto close_threads = [&] {
    closing->store(true);
    stop_wake->signal();
    usb_side::close(*controller);
  };
  if (auto reader = start_suite_profile_reader(
          view, closing, stop_wake, vostel_network::suite::setlist_profile, options.suite_profile_interval);
      !reader) {
    auto held = lock(view->mutex);
    view->view.suite_profile_error = reader.error();
  }
  auto [sender, receiver] = ActionQueue::make();
  if (auto port = sample_control::start(*controller, closing, stop_wake, options.sample_port, holds_ports);
      !port) {
    // What already runs would otherwise go on for nothing.
    close_threads();
    return std::unexpected(port.error());
  }

  RecorderArguments arguments{
      settings_path, *settings, std::move(*session), title_port, view,       std::move(receiver),
      closing,       options,   request_wake,        stop_wake,  holds_ports};
  try {
    std::thread(run, std::move(arguments)).detach();
  } catch (const std::system_error& failure) {
    close_threads();
    return fail(failure.code().message());
  }
  return Divodovo(std::make_shared<Shared>(Shared{data_folder, view, closing, std::move(sender),
                                                  std::move(options), request_wake, stop_wake, *ports_free}));
}

Result<json::Json> Divodovo::api(std::string_view path, const json::Json& body) const {
  Shared& shared = *shared_;
  if (shared.closing->load()) return fail(std::string(closing_message));
  const auto send = [&](Action action) -> Result<void> {
    if (!shared.actions.send(std::move(action))) return fail(std::string(queue_gone));
    shared.requests->signal();
    return {};
  };
  {
    auto held = lock(shared.view->mutex);
    View& view = shared.view->view;
    if (path != "enable" && usb_side::usb_only(view) && usb_side::follow_lost(view)) view.enabled = false;
  }

  Result<void> done;
  if (path == "state") {
    // Only the state object.
  } else if (path == "enable") {
    auto enabled = json::as_bool(json::member(body, "enabled"));
    if (!enabled) return fail("Schakelaar ontbreekt");
    // Decided here, at the press, for REAPER and USB alike: no answer can show a switch-on off in USB-only
    // mode while the recorder thread has yet to take it, and an action pressed before it cannot undo it.
    {
      auto held = lock(shared.view->mutex);
      usb_side::switch_following(shared.view->view, *enabled);
    }
    done = send(Action{Action::Enable{*enabled}});
  } else if (path == "host") {
    auto host = requested_host(body);
    if (!host) return std::unexpected(host.error());
    // A new address ends following at the press, like the switch itself, so that a switch-on pressed after
    // it holds even while the recorder thread has yet to take the address.
    {
      auto held = lock(shared.view->mutex);
      usb_side::switch_following(shared.view->view, false);
    }
    done = send(Action{Action::Host{*host}});
  } else if (path == "launcher_find" || path == "launcher_select") {
    Action action{Action::LauncherFind{}};
    if (path == "launcher_select") {
      auto host = requested_host(body);
      if (!host) return std::unexpected(host.error());
      action.value = Action::LauncherSelect{*host};
    }
    {
      auto held = lock(shared.view->mutex);
      shared.view->view.launcher["searching"] = true;
    }
    done = send(std::move(action));
  } else if (path == "start_reaper") {
    auto held = lock(shared.view->mutex);
    View& view = shared.view->view;
    if (!view.starting_reaper && !view.connected) {
      if (view.busy) return fail("Wacht op de huidige Divodovo-opdracht");
      try {
        std::thread(run_reaper_start, shared.data_folder, view.host, shared.view, shared.closing,
                    shared.options.launcher, shared.options.reaper_start_wait)
            .detach();
      } catch (const std::system_error& failure) {
        return fail(failure.code().message());
      }
      view.starting_reaper = true;
      view.reaper_closed = false;
      view.start_notice = "Reaper wordt op de achtergrond geopend op de Mac…";
    }
  } else if (path == "prepare_night" || path == "song_stop" || path == "close_night") {
    auto held = lock(shared.view->mutex);
    View& view = shared.view->view;
    if (path != "prepare_night" && usb_side::active(view)) {
      if (auto stopped = usb_side::request(view, "usb_stop", json::Json::object()); !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    if (usb_side::usb_only(view)) {
      if (path == "close_night") {
        usb_side::switch_following(view, false);
        done = send(Action{Action::Enable{false}});
      }
    } else {
      if (view.busy) return fail("Wacht tot de vorige opdracht is bevestigd");
      view.busy = true;
      // AVOND AFSLUITEN ends following at the press, as OPSLAAN does.
      if (path == "close_night") usb_side::switch_following(view, false);
      // Sent under the lock, so that `busy` and the queued command agree for every other caller.
      done = send(Action{Action::Command{std::string(path)}});
    }
  } else if (path.starts_with("usb_")) {
    auto held = lock(shared.view->mutex);
    View& view = shared.view->view;
    if (path == "usb_mode" && view.enabled) return fail("Zet Opnemen volgt dovedovo eerst uit");
    if (view.usb == nullptr) return fail("USB start nog");
    if (auto accepted = usb_side::request(view, path, body); !accepted)
      return std::unexpected(accepted.error());
    if (path == "usb_play" || path == "usb_last") {
      // Playback never runs while following.
      usb_side::switch_following(view, false);
      done = send(Action{Action::Enable{false}});
    }
  } else {
    return fail("Onbekende Divodovo-opdracht");
  }
  if (!done) return std::unexpected(done.error());

  auto held = lock(shared.view->mutex);
  return state_object(shared.view->view);
}

void Divodovo::close() const {
  // The flag before the stop: a thread woken by the stop finds it set.
  shared_->closing->store(true);
  shared_->stop->signal();
  std::shared_ptr<usb::Controller> controller;
  {
    auto held = lock(shared_->view->mutex);
    shared_->view->view.enabled = false;
    controller = shared_->view->view.usb;
  }
  // Waits for the USB worker outside the lock: the page keeps its answers meanwhile.
  usb_side::close(controller);
}

bool Divodovo::close_and_wait(std::chrono::milliseconds limit) const {
  close();
  return vostel::wait_readable({shared_->ports_free->fd()}, limit);
}

bool Divodovo::available() const {
  return !shared_->closing->load();
}

bool Divodovo::background_busy() const {
  auto held = lock(shared_->view->mutex);
  const View& view = shared_->view->view;
  return view.busy || json::member(view.remote, "state") == "recording" || usb_side::active(view);
}

}  // namespace vostel_recorder_core
