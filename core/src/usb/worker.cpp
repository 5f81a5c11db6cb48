/*
 * Keeps the recorder's connection to the mixer on one thread and carries out what arrives on the
 * action queue. Each round of run connects if that is due, sleeps on the queue, handles at most
 * one action and polls the tape status when the last poll is too old. The worker's own fields are
 * used without a lock and belong to that thread, while the shared view is touched under
 * view_mutex, in short blocks between network calls. A failed poll goes through transport_lost,
 * which drops the connection, the session and following, but leaves the journal for recovery.
 */
#include "vostel_recorder_core/usb/worker.hpp"

#include <algorithm>
#include <limits>

#include "../lib/platform.hpp"
#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"
#include "vostel/utf8.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

namespace json = vostel::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vostel::fail;
using vostel::lock;

// A poll older than the first value is repeated, a song that has reached the second no longer
// starts a take, and a find or connect request holds automatic reconnecting back for the third.
constexpr auto poll_age = 700ms;
constexpr auto song_freshness = 2s;
constexpr auto after_request = 8s;

constexpr std::string_view several_mixers =
    "Meerdere mixers gevonden. Kies je X32 onder Instellingen → X32 en USB";

// Why a failed request or take ended following: a mixer or stick lost meanwhile, else its own message.
std::string follow_end_reason(bool lost, std::string_view pattern, const std::string& message) {
  return lost ? std::string(follow_ended_by_loss) : filled(pattern, message);
}

}  // namespace

// shared_ is bound through args_, not through the parameter that has just been moved from. Members
// initialise in the order of their declaration, so args_ must stay declared before shared_.
Worker::Worker(WorkerArguments arguments) : args_(std::move(arguments)), shared_(*args_.shared) {}

void Worker::run() {
  last_poll_ = Clock::now();
  // Due at once, so the first round tries to connect without waiting.
  reconnect_at_ = Clock::now();
  while (!shared_.closing.load()) {
    if (!connection_ && Clock::now() >= reconnect_at_) attempt_connection();
    // A search can last long enough for a close to arrive meanwhile; this test leaves before
    // sleeping on the queue.
    if (shared_.closing.load()) break;
    // Asleep on the queue until the next reconnect or poll is due; a close wakes it through the queue.
    const auto due = connection_ ? last_poll_ + poll_age + 1ms : reconnect_at_;
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning with a zero wait; an overdue time
    // gives 0. The extra millisecond in due fits the strict comparison with poll_age below: at 701
    // ms the poll is taken, at exactly 700 ms it is not.
    const auto wait = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
    if (auto action = args_.actions.receive(wait)) {
      if (auto* request = std::get_if<Action::Request>(&action->value)) execute(*request);
      if (auto* choice = std::get_if<Action::Song>(&action->value)) follow_song(*choice);
      if (auto* follow = std::get_if<Action::Follow>(&action->value)) follow_changed(follow->on);
    } else if (args_.actions.senders_gone()) {
      // Nothing was received and nobody is left who could send, so the loop ends as it does on a
      // close.
      break;
    }
    if (connection_ && Clock::now() - last_poll_ > poll_age) {
      if (auto polled = sync(); !polled) {
        // sync also fails when the stick disappears during a session, so that case drops the
        // connection here just as a silent mixer does.
        transport_lost(polled.error());
        reconnect_at_ = Clock::now() + 1s;
        failures_ = 0;
      } else if (owned_ && transport_stopped()) {
        // Our session was ended at the mixer.
        report(stop_owned());
      }
      last_poll_ = Clock::now();
    }
  }
  // A session that is still ours goes through stop_owned before the thread ends, whichever way the
  // loop was left.
  if (owned_) report(stop_owned());
}

// Looks at the state that the last sync put in the view and does not ask the mixer, so it only
// means something right after a sync that succeeded. State 0 is the one ensure_stopped accepts as
// stopped.
bool Worker::transport_stopped() {
  auto held = lock(shared_.view_mutex);
  return shared_.view.state == 0;
}

// A success changes nothing, so an earlier error stays in the view.
void Worker::report(const Result<void>& outcome) {
  if (outcome) return;
  auto held = lock(shared_.view_mutex);
  shared_.view.error = outcome.error();
}

// The view lock is released during the search, because find_mixer, connect, discover and sync each
// take it themselves. It also lets others read the state while the search runs.
void Worker::attempt_connection() {
  {
    auto held = lock(shared_.view_mutex);
    shared_.view.searching = true;
    shared_.view.busy = true;
  }
  const Result<bool> outcome = find_mixer();
  {
    auto held = lock(shared_.view_mutex);
    shared_.view.searching = false;
    // A request may have been queued during the search. Busy then stays on until execute clears it
    // together with request_pending.
    shared_.view.busy = shared_.request_pending;
    if (!outcome) {
      shared_.view.connected = false;
      shared_.view.status_error = outcome.error();
    }
  }
  if (!outcome) connection_.reset();
  // Only true counts as success. False, when several mixers were found, is no error but does
  // lengthen the wait like one.
  if (outcome && *outcome) {
    failures_ = 0;
    reconnect_at_ = Clock::now() + 1s;
  } else {
    // Stops at the largest value; wrapping round to zero would bring the short waits back.
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    // The wait doubles per failure and stops at 30 units: 2, 4, 8, 16, then 30, as 32 is capped.
    // The inner limit of 5 also keeps the shift within the width of the integer, however many
    // failures there have been.
    const auto wait =
        args_.network.retry_unit * std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures_, 5), 30);
    reconnect_at_ = Clock::now() + wait;
  }
}

// Tries the stored address first and searches the network only when that fails. True means
// connected, or closing; false means that the user has to choose between mixers; an error becomes
// the status text in attempt_connection.
Result<bool> Worker::find_mixer() {
  if (shared_.closing.load()) return true;
  if (!args_.settings.host.empty() && connect(args_.settings.host, false, std::nullopt)) return true;
  connection_.reset();
  {
    auto held = lock(shared_.view_mutex);
    shared_.view.connected = false;
  }
  auto found = discover();
  if (!found) return std::unexpected(found.error());
  if (shared_.closing.load()) return true;
  std::vector<std::string> candidates;
  if (const auto& observed = args_.settings.observed_mixer) {
    // A stored identity follows its mixer to another address, and never connects to another mixer.
    for (const json::Json& mixer : *found) {
      const std::string* host = json::as_text(json::member(mixer, "host"));
      if (host != nullptr && ObservedMixer::matches(ObservedMixer::from_info(mixer), *observed)) {
        candidates.push_back(*host);
      }
    }
  } else if (args_.settings.host.empty()) {
    // Only without a stored identity and without a stored address does a mixer found by the search
    // qualify by itself. With an address but no identity the list stays empty, and the search ends
    // in the error below.
    candidates = hosts_of(*found);
  }
  if (candidates.empty()) {
    return fail("Geen X32 gevonden op wifi. Kies Zoek X32 op wifi om opnieuw te zoeken");
  }
  if (candidates.size() > 1) {
    // The message is written here and false returned, since attempt_connection writes status_error
    // itself only for an error. The connection was already reset above.
    auto held = lock(shared_.view_mutex);
    shared_.view.status_error = several_mixers;
    shared_.view.choice_required = true;
    return false;
  }
  auto connected = connect(candidates.front(), false, std::nullopt);
  if (!connected) return std::unexpected(connected.error());
  return true;
}

// An entry without a text for its host is skipped, so the result can be shorter than the input.
std::vector<std::string> hosts_of(const std::vector<json::Json>& mixers) {
  std::vector<std::string> hosts;
  for (const json::Json& mixer : mixers) {
    if (const std::string* host = json::as_text(json::member(mixer, "host"))) hosts.push_back(*host);
  }
  return hosts;
}

Result<std::vector<json::Json>> Worker::discover() {
  const MixerNetwork& network = args_.network;
  // The interfaces go along with the limited broadcast only; a directed target stays directed.
  std::vector<std::string> addresses;
  // A configured list wins even when it is empty, which then means no interface broadcasts at all.
  if (network.interface_broadcasts) {
    addresses = *network.interface_broadcasts;
  } else if (network.discovery_target.host() == "255.255.255.255") {
    addresses = platform::ipv4_broadcasts();
  }
  std::vector<vostel::net::Endpoint> broadcasts;
  for (const std::string& address : addresses) {
    if (auto endpoint = vostel::net::Endpoint::ipv4(address, network.discovery_target.port())) {
      broadcasts.push_back(*endpoint);
    }
  }
  auto found = usb_osc::discover_details(network.discovery_target, broadcasts, shared_.closing);
  if (!found) return std::unexpected(found.error());
  // Each completed search replaces the earlier lists, also with empty ones. A failed search
  // returned above and leaves them as they were.
  auto held = lock(shared_.view_mutex);
  shared_.view.device_details = *found;
  shared_.view.devices = hosts_of(*found);
  return found;
}

void Worker::execute(const Action::Request& request) {
  // Moves the next automatic attempt back before the command starts, so a find or connect that
  // fails is not followed at once by the worker's own search.
  if (request.name == "usb_find" || request.name == "usb_connect")
    reconnect_at_ = Clock::now() + after_request;
  {
    auto held = lock(shared_.view_mutex);
    shared_.view.error.clear();
  }
  auto outcome = command(request.name, request.body);
  // disarm runs only after a failure, because of the short circuit. So ended implies that outcome
  // holds an error, which the reason for the end of following further down relies on.
  const bool ended = !outcome && disarm();
  if (!outcome) {
    auto held = lock(shared_.view_mutex);
    shared_.view.error = outcome.error();
  }
  bool lost = false;
  if (connection_) {
    if (auto polled = sync(); !polled) {
      transport_lost(polled.error());
      lost = true;
    }
  }
  // The pending flag, busy and the session fields change under one lock and after the sync, so a
  // reader who sees busy go off also sees the result of the request.
  auto held = lock(shared_.view_mutex);
  if (ended) shared_.view.follow_ended = follow_end_reason(lost, follow_ended_by_request, outcome.error());
  shared_.request_pending = false;
  shared_.view.busy = false;
  // Needed although sync publishes as well: without a connection sync was skipped, and the command
  // may still have changed the session.
  publish_session(shared_.view);
  last_poll_ = Clock::now();
}

void Worker::follow_song(const Action::Song& choice) {
  // The gate gets the song before any other test, so also while following is off.
  const bool counts = gate_.receive(choice.song, choice.arrived);
  if (!counts || !shared_.follow.load()) return;
  // Waiting behind a long request can make a song too old. The age is rounded down to whole
  // seconds: 1.9 s counts as 1 and passes, 2.0 s is dropped.
  if (std::chrono::floor<std::chrono::seconds>(Clock::now() - choice.arrived) >= song_freshness) return;
  if (args_.settings.mode == Mode::reaper) return;
  {
    // The block releases the store lock before the view lock is taken, so the two are not held
    // together here.
    auto held = lock(shared_.store_mutex);
    const auto& band_choice = shared_.store.current();
    if (band_choice && band_choice->blocks_recording()) return;
  }
  {
    // An earlier failure goes as the take starts; it would otherwise stand beside a good take. The follow
    // flag is looked at again under the lock under which the controller ends following and writes why, so
    // that message is never cleared here.
    auto held = lock(shared_.view_mutex);
    if (!shared_.follow.load()) return;
    shared_.view.busy = true;
    shared_.view.error.clear();
  }
  // Starts out as success, so without a session of our own the take starts straight away. When
  // stopping the old take fails, no new one is started.
  Result<void> outcome;
  if (owned_) {
    // A playback is never interrupted by a song; our own running take ends first.
    outcome = listening_ ? Result<void>(fail("Stop eerst het terugluisteren")) : stop_owned();
  }
  if (outcome) outcome = start_record(choice.song.title);
  const bool ended = !outcome && disarm();
  if (!outcome) {
    auto held = lock(shared_.view_mutex);
    shared_.view.error = "USB-opname niet gestart: " + outcome.error() +
                         ". Zet Opnemen volgt dovedovo opnieuw aan wanneer Divodovo klaar is";
  }
  bool lost = false;
  // Without a connection the first read in sync fails, so this path also plans the next attempt
  // when there was no mixer to begin with.
  if (auto polled = sync(); !polled) {
    transport_lost(polled.error());
    reconnect_at_ = Clock::now() + 1s;
    failures_ = 0;
    lost = true;
  }
  auto held = lock(shared_.view_mutex);
  if (ended) shared_.view.follow_ended = follow_end_reason(lost, follow_ended_by_take, outcome.error());
  // A request may have come in while the take was being started; busy must not go off before
  // execute has handled it.
  shared_.view.busy = shared_.request_pending;
  publish_session(shared_.view);
}

// The caller must hold view_mutex. Recovery is offered only for a journal without a session of our
// own, since a running session normally has its journal open too.
void Worker::publish_session(View& view) const {
  view.owned = owned_;
  view.listening = listening_;
  view.recovery = args_.journal.has_value() && !owned_;
}

bool Worker::owns(std::string_view kind) const {
  return owned_ && args_.journal && args_.journal->kind == kind;
}

// Returns whether following was on, so a caller writes the reason only when something really
// ended. The exchange reads and clears in one step: two threads cannot both get true for the same
// switch-on.
bool Worker::disarm() {
  gate_.follow = false;
  return shared_.follow.exchange(false);
}

void Worker::follow_changed(bool on) {
  // A switch-on that a lost transport overtook in the queue is stale: following stays ended and says so.
  const bool following = on && shared_.follow.load();
  gate_.follow = following;
  if (!following) return;
  auto held = lock(shared_.view_mutex);
  // The old reason disappears only when following is really on again; switching off leaves it in
  // place.
  shared_.view.follow_ended.clear();
}

// Works from checks to effects. Until identity, session and role have been accepted, only
// choice_required in the view may have changed. Then the connection is replaced, polled and
// stored, and a failure in either of the last two steps drops it again.
Result<void> Worker::connect(const std::string& host, bool accept_another,
                             const std::optional<std::string>& role) {
  // Port 0 serves only to test the address; the real port is used when the mixer is opened.
  if (!vostel::net::Endpoint::ipv4(host, 0)) return fail("Gebruik het IPv4-adres van de X32");
  if (owned_ && host != args_.settings.host)
    return fail("Stop eerst de USB-sessie voordat je een andere mixer kiest");
  auto opened = usb_osc::X32::open(host, args_.network.port);
  if (!opened) return std::unexpected(opened.error());
  const ObservedMixer identity = ObservedMixer::from_info(opened->description());
  if (!accept_another && args_.settings.observed_mixer &&
      !ObservedMixer::matches(*args_.settings.observed_mixer, identity)) {
    auto held = lock(shared_.view_mutex);
    shared_.view.choice_required = true;
    return fail("Op dit adres staat een andere mixer. Kies de juiste mixer onder Instellingen");
  }
  // Only a session of our own on another mixer blocks: an open journal alone may go back to its own mixer.
  if (owned_ && (!args_.journal || args_.journal->identity != opened->identity_key())) {
    return fail("Andere mixer gevonden; de lopende USB-sessie niet overgenomen");
  }
  Settings changed = args_.settings;
  changed.host = host;
  changed.observed_mixer = identity;
  if (role) {
    // The limit counts UTF-8 bytes and applies before trimming, so an accented letter of two bytes
    // counts twice and spaces at the ends count too.
    if (role->size() > 80 || !vostel::utf8::valid_without_controls(*role)) return fail("Ongeldige mixerrol");
    changed.mixer_role = std::string(vostel::utf8::trim(*role));
  }
  connection_ = std::move(*opened);
  const auto drop = [this] {
    connection_.reset();
    auto held = lock(shared_.view_mutex);
    shared_.view.connected = false;
  };
  // Polled before saving, so a mixer whose tape status cannot be read does not end up in the
  // settings. A sync may already have marked the view as connected, which drop takes back.
  if (auto polled = sync(); !polled) {
    drop();
    return polled;
  }
  if (auto saved = save(args_.data_folder / settings_file, changed); !saved) {
    drop();
    return saved;
  }
  // The settings in memory follow only after the file was written, so the two do not drift apart
  // when saving fails.
  args_.settings = std::move(changed);
  auto held = lock(shared_.view_mutex);
  shared_.view.host = host;
  shared_.view.mixer = connection_->description();
  shared_.view.observed_mixer = identity;
  shared_.view.mixer_role = args_.settings.mixer_role;
  shared_.view.reconnecting = false;
  shared_.view.choice_required = false;
  return {};
}

// Reads all five values before taking the view lock, then publishes them in one go. A failed read
// therefore leaves the view as it was, and readers never see half a poll. The missing stick at the
// end is the exception: that error comes after publishing.
Result<void> Worker::sync() {
  auto usbmounted = read_int("/-stat/usbmounted");
  if (!usbmounted) return std::unexpected(usbmounted.error());
  auto state = read_int("/-stat/tape/state");
  if (!state) return std::unexpected(state.error());
  if (*state < 0 || *state > 6) return fail("Onbekende X32 USB-status");
  auto file = read_text("/-stat/tape/file");
  if (!file) return std::unexpected(file.error());
  auto etime = read_int("/-stat/tape/etime");
  if (!etime) return std::unexpected(etime.error());
  auto rtime = read_int("/-stat/tape/rtime");
  if (!rtime) return std::unexpected(rtime.error());

  // A recording reports its audio drop-outs as a negative remaining time; -rtime - 1 never overflows.
  const std::int32_t dropouts = *rtime < 0 ? -(*rtime + 1) : 0;
  auto held = lock(shared_.view_mutex);
  View& view = shared_.view;
  const bool producer = connection_->producer_confirmation_required();
  view.producer_confirmation_required = producer;
  // The token is shown only while confirmation is still needed; X32::confirm_producer compares
  // what comes back with it.
  view.producer_context = producer ? connection_->token() : std::string();
  view.write_allowed = !producer;
  view.connected = true;
  view.mounted = *usbmounted == 1;
  view.state = *state;
  view.file = *file;
  if (owned_ && !listening_) {
    view.title = take_title_;
  } else {
    view.title.clear();
    // Searched from the back, so when a file name occurs more than once the title of the last
    // entry counts. A file that is not among the takes leaves the title empty.
    for (auto take = args_.settings.takes.rbegin(); take != args_.settings.takes.rend(); ++take) {
      if (take->file == *file) {
        view.title = take->title;
        break;
      }
    }
  }
  view.elapsed = std::max(*etime, 0);
  // One value feeds two fields: 120 gives 120 remaining and no drop-outs, while -4 gives 0
  // remaining and 3 drop-outs.
  view.remaining = std::max(*rtime, 0);
  view.dropouts = dropouts;
  const bool journal = args_.journal.has_value();
  publish_session(view);
  view.sample_playing = owns("sample");
  view.reference_playing = owns("reference");
  // A missing stick is an error only while a session or an open journal depends on it; otherwise
  // the view just shows that none is mounted.
  if (*usbmounted == 1 || (!owned_ && !journal)) {
    if (*state == 4 && dropouts != 0) {
      view.notice = filled("USB meldt {} audio-uitval(len); controleer de opname", std::to_string(dropouts));
    }
    view.status_error.clear();
    return {};
  }
  return fail("USB-stick verwijderd tijdens de sessie. Instellingen blijven bewaard voor herstel");
}

// Does not set reconnect_at_; the loop and follow_song plan their own retry after calling this.
// The journal is left alone, which is why recovery can be offered as soon as ownership is given
// up.
void Worker::transport_lost(const std::string& message) {
  connection_.reset();
  const bool was_following = disarm();
  owned_ = false;
  listening_ = false;
  auto held = lock(shared_.view_mutex);
  View& view = shared_.view;
  view.write_allowed = false;
  view.connected = false;
  view.producer_confirmation_required = false;
  view.owned = false;
  view.listening = false;
  view.producer_context.clear();
  view.recovery = args_.journal.has_value();
  view.reconnecting = true;
  view.status_error = message;
  // Following stays off until switched on again; the page must say so, as the switch may still show on.
  if (was_following) view.follow_ended = follow_ended_by_loss;
}

// Asks the mixer itself, because the view may be a whole poll interval old.
Result<void> Worker::mounted() {
  auto mounted = read_int("/-stat/usbmounted");
  if (!mounted) return std::unexpected(mounted.error());
  if (*mounted != 1) return fail("Geen USB-stick in de X32");
  return {};
}

// Any state but 0 refuses, so a recording or playback started at the mixer or from another app is
// not disturbed.
Result<void> Worker::ensure_stopped() {
  auto state = read_int("/-stat/tape/state");
  if (!state) return std::unexpected(state.error());
  if (*state != 0) {
    return fail(
        "USB is al bezig. Stop eerst op de mixer of in de app die deze opname/weergave heeft gestart");
  }
  return {};
}

Result<void> Worker::persist() {
  return save(args_.data_folder / settings_file, args_.settings);
}

// The pointer leads into connection_ and must not be kept across anything that resets or replaces
// it, such as transport_lost or connect.
Result<usb_osc::X32*> Worker::x() {
  if (!connection_) return fail(std::string(no_mixer));
  return &*connection_;
}

Result<usb_osc::Arg> Worker::read(std::string_view address) {
  if (!connection_) return fail(std::string(no_mixer));
  return connection_->read(address);
}

Result<std::int32_t> Worker::read_int(std::string_view address) {
  auto value = read(address);
  if (!value) return std::unexpected(value.error());
  return value->int_();
}

Result<std::string> Worker::read_text(std::string_view address) {
  auto value = read(address);
  if (!value) return std::unexpected(value.error());
  return value->text();
}

// Success means that the value was sent, not that the mixer took it over; X32::set is the call
// that reads it back.
Result<void> Worker::write(std::string_view address, const usb_osc::Arg& value) {
  if (!connection_) return fail(std::string(no_mixer));
  return connection_->write(address, value);
}

// All or nothing: one failed read discards the values already collected, so a caller never gets a
// partial set.
Result<std::vector<Guard>> Worker::read_guards() {
  std::vector<Guard> guards;
  for (const std::string& address : guard_addresses()) {
    auto value = read(address);
    if (!value) return std::unexpected(value.error());
    guards.push_back(Guard{address, std::move(*value)});
  }
  return guards;
}

void run_worker(WorkerArguments arguments) {
  vostel::set_thread_name("recorder-usb");
  // Copied before the arguments are moved into the worker, since shared is still needed after the
  // worker is gone.
  auto shared = arguments.shared;
  {
    Worker worker(std::move(arguments));
    worker.run();
  }
  // Set after the inner block has destroyed the worker, so whoever sees this flag knows that its
  // connection has been released too.
  shared->finished = true;
}

}  // namespace vostel_recorder_core::usb
