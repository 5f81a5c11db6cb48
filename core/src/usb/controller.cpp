/*
 * Checks commands and queues them for one detached worker thread, which starts with the stored
 * settings and journal. Outcomes come back through Shared: request() marks the view busy and
 * returns once the action is queued, and state() later shows the view. Separate mutexes guard the
 * view, the store and the last contact, and no method here holds two of them at once. Closing is a
 * flag plus a queued message, without waiting for the worker to end.
 */
#include "vostel_recorder_core/usb/controller.hpp"

#include <system_error>
#include <thread>

#include "vostel/lock.hpp"

namespace vostel_recorder_core::usb {
namespace {

namespace json = vostel::json;
using vostel::fail;
using vostel::lock;

// Must match the branches of Worker::command(). A name missing here is refused before it reaches
// the worker; one added only here is queued and then fails there as unknown.
constexpr std::string_view names[] = {
    "usb_mode",      "usb_find",           "usb_connect", "usb_confirm_producer",
    "usb_record",    "usb_stop",           "usb_files",   "usb_play",
    "usb_last",      "usb_recover",        "usb_sample",  "usb_sample_stop",
    "usb_reference", "usb_reference_stop",
};

bool known(std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Controller>> Controller::start(const std::filesystem::path& data_folder,
                                                      MixerNetwork network, WorkerBody worker) {
  std::error_code created;
  std::filesystem::create_directories(data_folder, created);
  // A folder that already exists is no error for create_directories, so later starts pass here
  // too.
  if (created) return fail(created.message());
  // A damaged file stops the start before the next one is read.
  auto settings = load_settings(data_folder / settings_file);
  if (!settings) return std::unexpected(settings.error());
  auto store = sample_source::Store::load(data_folder / "sample-source.json");
  if (!store) return std::unexpected(store.error());
  auto journal = load_journal(data_folder / journal_file);
  if (!journal) return std::unexpected(journal.error());

  auto shared = std::make_shared<Shared>();
  // The journal is looked at here because it is moved into the worker's arguments below.
  shared->view = View::at_start(*settings, journal->has_value());
  shared->store = std::move(*store);

  auto [sender, receiver] = ActionQueue::make(queue_capacity);
  WorkerArguments arguments{std::move(receiver), *settings, std::move(*journal), shared,
                            data_folder,         network};
  try {
    // Nobody joins this thread. Its arguments hold their own shared_ptr to Shared, so that state
    // outlives the Controller if need be. A thread that cannot be created becomes an ordinary
    // failure.
    std::thread(std::move(worker), std::move(arguments)).detach();
  } catch (const std::system_error& failure) {
    return fail(failure.code().message());
  }
  return std::shared_ptr<Controller>(new Controller(shared, std::move(sender)));
}

Result<void> Controller::request(std::string_view name, const json::Json& body) {
  if (shared_->closing.load()) return fail("Divodovo sluit af");
  if (!known(name)) return fail("Onbekende USB-opdracht");
  if (name == "usb_record") {
    // Tested before the busy flags are set, so a refusal has nothing to undo. The store's lock is
    // released before the view's lock is taken.
    auto held = lock(shared_->store_mutex);
    const auto& choice = shared_->store.current();
    if (choice && choice->blocks_recording()) return fail(std::string(record_blocked_reason));
  }
  auto held = lock(shared_->view_mutex);
  // One request at a time. The test, the flags and the send share one lock, so two callers cannot
  // both get through.
  if (shared_->view.busy || shared_->request_pending) return fail("Wacht op de vorige USB-opdracht");
  shared_->view.busy = true;
  shared_->request_pending = true;
  if (!sender_.send(Action{Action::Request{std::string(name), body}})) {
    // Without this, busy would stay set for an action that was never queued, and later requests
    // would be refused.
    shared_->view.busy = false;
    shared_->request_pending = false;
    return fail("USB-opdracht kon niet worden ingepland");
  }
  return {};
}

void Controller::enqueue(Action action) {
  if (sender_.send(std::move(action))) return;
  // Under the View's lock, where the worker looks at the flag again before it clears `error` for a take.
  auto held = lock(shared_->view_mutex);
  // exchange() switches following off and tells whether it was on, so the reason is recorded only
  // when something really ended.
  if (shared_->follow.exchange(false)) shared_->view.follow_ended = follow_ended_by_backlog;
  shared_->view.error = "USB-verwerking loopt achter; kies het nummer opnieuw wanneer Divodovo klaar is";
}

void Controller::close() {
  // Set before the send, so the flag is up even when the queue has no room for Close.
  shared_->closing = true;
  // A full queue wakes the worker anyway: it takes the next action at once.
  (void)sender_.send(Action{Action::Close{}});
}

Controller::~Controller() {
  close();
}

json::Json Controller::state() {
  // The sample parts first, each under its own lock, so the View's lock is held only while the object is
  // built.
  SampleLink link;
  {
    auto held = lock(shared_->store_mutex);
    if (const auto& choice = shared_->store.current()) {
      link.choice = choice->to_json();
      link.reserves_stick = choice->blocks_recording();
    }
  }
  {
    auto held = lock(shared_->contact_mutex);
    link.last_contact = shared_->last_contact;
  }
  const auto now = std::chrono::steady_clock::now();
  auto held = lock(shared_->view_mutex);
  return state_json(shared_->view, link, now);
}

Mode Controller::mode() {
  auto held = lock(shared_->view_mutex);
  return shared_->view.mode;
}

bool Controller::active() {
  auto held = lock(shared_->view_mutex);
  const View& view = shared_->view;
  // A search also sets busy, but on its own it does not count as activity.
  return view.owned || view.listening || (view.busy && !view.searching);
}

void Controller::sample_contact() {
  auto held = lock(shared_->contact_mutex);
  // state() reads the same steady clock for its `now`, so a change of the wall clock does not
  // distort the time between them.
  shared_->last_contact = std::chrono::steady_clock::now();
}

Result<bool> Controller::set_sample_source(const json::Json& value) {
  // Read before the lock is taken, so an invalid value leaves the store as it was.
  auto choice = sample_source::Choice::read(value);
  if (!choice) return fail("Ongeldige samplekeuze van de leider");
  auto held = lock(shared_->store_mutex);
  return shared_->store.update(std::move(*choice));
}

}  // namespace vostel_recorder_core::usb
