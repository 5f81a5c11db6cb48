/*
 * Runs the recorder thread: a loop that takes the page's actions, looks for the recording Mac,
 * reads song choices from the title port, sends commands to REAPER and polls its status. One
 * command at a time is in flight; its sequence number is saved before sending, and it counts as
 * confirmed when a polled status returns that number. Results reach the page through the shared
 * view, whose lock is not held during network requests or saves. Between passes the thread sleeps
 * until something arrives or the next step is due.
 */
#include "recorder_thread.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "mac_search.hpp"
#include "song_decision.hpp"
#include "usb_side.hpp"
#include "vostel/lock.hpp"
#include "vostel/thread_name.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/title_port.hpp"

namespace vostel_recorder_core {
namespace {

namespace json = vostel::json;
using Clock = std::chrono::steady_clock;
using vostel::lock;
using namespace std::chrono_literals;

constexpr std::string_view choice_not_recorded =
    "Nieuwe nummerkeuze niet opgenomen: verbinding of vorige opdracht niet gereed. Kies het nummer opnieuw "
    "wanneer "
    "Divodovo klaar is";
constexpr std::string_view previous_unconfirmed =
    "Vorige opdracht nog niet bevestigd; nieuwe opname niet gestart";
constexpr std::string_view host_while_pending =
    "Wacht tot de huidige opdracht klaar is voordat je het Mac-adres wijzigt";
constexpr std::string_view not_confirmed =
    "Geen opdrachtbevestiging; niet opnieuw verstuurd. Controleer Reaper";
constexpr std::string_view script_silent =
    "Reaper-script reageert niet. Controleer of er op de Mac een venster op bevestiging wacht";
constexpr std::string_view evening_saved =
    "Avond bewaard. Reaper is afgesloten. Je kunt Reaper opnieuw starten voor een nieuwe avond.";
constexpr std::string_view sequence_exhausted =
    "Opdrachtnummer kan niet verder worden opgehoogd; controleer settings.json";
constexpr std::string_view search_while_busy =
    "Wacht op de huidige Divodovo-opdracht voordat je de Mac kiest";
constexpr std::string_view search_interrupted = "Zoeken naar de opname-Mac onderbroken";
constexpr std::string_view host_changed_meanwhile =
    "Mac-adres is intussen gewijzigd; zoekresultaat niet toegepast";
constexpr std::string_view moved_mac =
    "De bekende opname-Mac is op een nieuw adres gevonden. Opnamevolgen blijft uit.";
constexpr std::string_view legacy_only =
    "Deze oudere startdienst blijft via het handmatige Mac-adres werken.";
constexpr std::string_view mac_not_found =
    "Bekende opname-Mac nog niet gevonden. Kies een geverifieerde Mac of controleer het adres.";

// Separate questions on purpose: a value that is not a boolean answers no to both, so callers act
// only on what the script states outright.
bool is_true(const json::Json& record, const char* key) {
  return json::member(record, key) == true;
}
bool is_false(const json::Json& record, const char* key) {
  return json::member(record, key) == false;
}

bool text_is(const json::Json& record, const char* key, std::string_view text) {
  const std::string* found = json::as_text(json::member(record, key));
  return found != nullptr && *found == text;
}

// The members belong to the recorder thread and need no lock. Other threads reach it through the
// action queue, the wakes, the closing flag and the view, and only the view needs its mutex held.
class Recorder {
 public:
  // A bare "settings.json" has no parent path, so the data folder becomes ".".
  explicit Recorder(RecorderArguments arguments)
      : args_(std::move(arguments)),
        data_folder_(args_.settings_path.has_parent_path() ? args_.settings_path.parent_path()
                                                           : std::filesystem::path(".")) {}

  // Without an HTTP client the thread ends with an error in the view. Without the title port it
  // carries on, as page commands and polling do not need it.
  void run() {
    auto client = reaper::HttpClient::build(args_.options.link);
    if (!client) {
      auto held = lock(args_.view->mutex);
      args_.view->view.error = client.error();
      return;
    }
    http_.emplace(std::move(*client));
    if (auto port = TitlePort::bind(args_.title_port)) {
      port_.emplace(std::move(*port));
    } else {
      auto held = lock(args_.view->mutex);
      args_.view->view.local_error = port.error();
    }
    session_ = args_.session;
    const auto now = Clock::now();
    last_poll_ = now - long_ago();
    last_heartbeat_ = now - long_ago();
    controller_changed_ = now;
    next_search_ = now;
    while (!closing()) {
      if (!pass()) return;
      sleep();
    }
  }

 private:
  struct Awaited {
    Clock::time_point sent;
    std::uint64_t seq;
  };

  bool closing() const { return args_.closing->load(); }
  static int fd_of(const std::shared_ptr<const vostel::Wake>& wake) { return wake ? wake->fd() : -1; }

  // Set into the past by this much, the poll and heartbeat clocks are due at once: 3 s on stage, more when
  // a test stretched the intervals.
  Clock::duration long_ago() const {
    const LinkSettings& link = args_.options.link;
    return std::max<Clock::duration>(
        {3s, link.heartbeat_interval, link.idle_poll_interval, link.poll_interval});
  }

  std::chrono::milliseconds poll_interval() const {
    const LinkSettings& link = args_.options.link;
    // The quick interval also holds after the confirmation limit, since awaited_ stays set until
    // the answer comes, the host is changed or another command replaces it.
    return (!gate_.follow && !awaited_) ? link.idle_poll_interval : link.poll_interval;
  }

  // The earliest moment a step of the pass has something to do without being asked.
  Clock::time_point next_due() const {
    const LinkSettings& link = args_.options.link;
    Clock::time_point due = next_search_;
    // The later of the two counts. A heartbeat last sent at 3 s but skipped at 10 s, with an
    // interval of 1 s, is due at 11 s; without the recheck it would be overdue and the thread
    // would not sleep.
    due = std::min(due, std::max(last_heartbeat_ + link.heartbeat_interval, heartbeat_recheck_));
    due = std::min(due, std::max(last_poll_ + poll_interval(), poll_recheck_));
    // The limit counts once strictly more than it has passed.
    if (awaited_ && !ready_)
      due = std::min<Clock::time_point>(due, awaited_->sent + link.confirmation_limit + 1ms);
    // A search result that waited for the confirmation this pass brought.
    if (finished_ && ready_) due = Clock::time_point::min();
    return due;
  }

  // Between passes: until a request, a datagram or the close arrives, or the next step is due. The fixed
  // pause stays only where it bounds something: after a pass that stopped at its datagram budget (so a
  // flood gets at most that many datagrams per pause), and while the Mac search's result is asked for.
  void sleep() {
    const auto pause = args_.options.link.pass_sleep;
    // Only the stop is watched here: datagrams still waiting in the port would end the wait at
    // once.
    if (port_ && !port_->drained()) {
      (void)vostel::wait_readable({fd_of(args_.stop)}, pause);
      return;
    }
    const auto due = next_due();
    const auto now = Clock::now();
    if (due <= now) return;
    // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the step is due.
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    // The search's channel has no descriptor to wait on, so its result has to be polled.
    if (running_) timeout = std::min(timeout, pause);
    (void)vostel::wait_readable({fd_of(args_.requests), fd_of(args_.stop), port_ ? port_->fd() : -1},
                                timeout);
  }
  View& view() { return args_.view->view; }

  // One pass; false once the closing flag ends the thread in its middle.
  bool pass() {
    // Cleared before the queue is emptied: a request that comes in during the loop can set it
    // again and cut the next sleep short. Clearing afterwards could wipe out that signal.
    if (args_.requests) args_.requests->clear();
    queued_.reset();
    chosen_.reset();
    find_requested_ = false;
    bool took = false;
    while (auto action = args_.actions.try_receive()) {
      apply(*action);
      took = true;
    }
    if (took) take_following();
    if (args_.options.after_actions) args_.options.after_actions();
    // The order of these steps counts. A search result is applied before a command goes out, since
    // it needs ready_ and an empty queue. Song choices are read before sending, so a new song
    // starts in the same pass, and the poll comes after, so it can bring the confirmation at once.
    search_step();
    read_title_port();
    send_queued();
    if (closing()) return false;
    heartbeat();
    poll_status();
    check_confirmation_limit();
    return true;
  }

  // The caller holds the View's lock. The recorder's own ends of following (a moved Mac, the REAPER-only
  // safety rule) go through the same switch as the band's presses.
  void follow_off() {
    gate_.follow = false;
    usb_side::switch_following(view(), false);
  }

  // The band's switch, OPSLAAN and AVOND AFSLUITEN decided following for both sides at the press, in the
  // order pressed; the gate takes what stands now rather than what each action carried.
  void take_following() {
    auto held = lock(args_.view->mutex);
    gate_.follow = view().enabled;
  }

  void apply(const Action& action) {
    std::visit(
        [this](const auto& request) {
          using Request = std::decay_t<decltype(request)>;
          if constexpr (std::is_same_v<Request, Action::Enable>) {
            // Taken once the pass has taken every action (`take_following`).
          } else if constexpr (std::is_same_v<Request, Action::Host>) {
            change_host(request.address);
          } else if constexpr (std::is_same_v<Request, Action::Command>) {
            // A single slot: the last command taken in a pass is the one that is sent.
            queued_ = json::Json{{"action", request.name}};
          } else if constexpr (std::is_same_v<Request, Action::LauncherSelect>) {
            chosen_ = request.address;  // a later choice in the same pass wins
          } else {
            find_requested_ = true;
          }
        },
        action.value);
  }

  // Moves the recorder to an address typed by the user. The pairing and then the settings file are
  // changed first; if either fails, the recorder keeps working with its old host and shows why.
  void change_host(const std::string& address) {
    if (!ready_) {
      auto held = lock(args_.view->mutex);
      view().error = host_while_pending;
      return;
    }
    if (auto moved = launcher::manual_host(data_folder_, address, args_.options.launcher); !moved) {
      auto held = lock(args_.view->mutex);
      view().error = moved.error();
      return;
    }
    Settings changed = settings();
    changed.host = address;
    if (auto saved = atomic(args_.settings_path, changed); !saved) {
      auto held = lock(args_.view->mutex);
      view().error = saved.error();
      return;
    }
    args_.settings = changed;
    const auto now = Clock::now();
    {
      auto held = lock(args_.view->mutex);
      View& v = view();
      v.host = address;
      v.connected = false;
      v.reaper_closed = false;
      v.remote = nullptr;
      v.error.clear();
      v.uncertain = false;
    }
    // What was learned from the old Mac does not count for the new one: its controller time, the
    // start of the alive window and a command it never confirmed are dropped, and the next poll is
    // due at once.
    last_controller_time_.reset();
    controller_changed_ = now;
    awaited_.reset();
    ready_ = true;
    last_poll_ = now - long_ago();
  }

  const Settings& settings() const { return args_.settings; }

  // The search for the recording Mac: due on a schedule while a pairing reads, at once when asked; one at
  // a time on its own thread; its result applied only between REAPER commands.
  void search_step() {
    const auto now = Clock::now();
    const bool explicit_search = chosen_.has_value() || find_requested_;
    bool due = explicit_search;
    if (now >= next_search_) {
      // Moved on even when no pairing reads, so the file is looked at once per recheck and not on
      // every pass.
      next_search_ = now + args_.options.search.recheck;
      due = explicit_search || launcher::read_config(data_folder_).has_value();
    }
    if (running_) {
      check_running();
    } else if (due && !finished_) {
      if (!queued_ && ready_) {
        start_search();
        check_running();
      } else if (explicit_search) {
        // Answered right away, because the request is forgotten when the next pass begins.
        auto held = lock(args_.view->mutex);
        view().launcher["searching"] = false;
        view().launcher["error"] = search_while_busy;
      }
    }
    if (finished_ && !queued_ && ready_) apply_search();
  }

  // Starts the search thread with its own copy of the request. The thread is detached and shares
  // ownership of the channel, so it can outlast the recorder without touching its members.
  void start_search() {
    mac_search::Request request{data_folder_, chosen_, find_requested_, false, args_.options.launcher};
    {
      auto held = lock(args_.view->mutex);
      view().launcher["searching"] = true;
      request.connected = view().connected;
    }
    auto channel = std::make_shared<mac_search::Channel>();
    try {
      std::thread(mac_search::run, std::move(request), mac_search::Channel::Sender(channel)).detach();
      // The host is noted so that apply_search can tell whether the user changed it while the
      // search ran.
      running_ = Running{channel, settings().host, chosen_.has_value()};
    } catch (const std::system_error& failure) {
      // A thread that cannot be started is treated as a search that failed, with the system's
      // message, and so gets the same backoff.
      finished_ = Finished{settings().host, chosen_.has_value(), failure.code().message()};
    }
  }

  // Turns either end of a search into a Finished, so apply_search has one form to handle. A sender
  // that left without an outcome becomes an error text.
  void check_running() {
    if (!running_) return;
    std::optional<mac_search::Outcome> outcome;
    switch (running_->channel->poll(outcome)) {
      case mac_search::Channel::Poll::waiting:
        return;
      case mac_search::Channel::Poll::ready:
        finished_ = Finished{running_->host, running_->selection, std::move(*outcome)};
        break;
      case mac_search::Channel::Poll::closed:
        finished_ = Finished{running_->host, running_->selection, std::string(search_interrupted)};
        break;
    }
    running_.reset();
  }

  // Only `verified` resets the failure count. The other two both lengthen the wait and differ in
  // their message: `nothing_verified` gets a fixed text, `failed` carries its own.
  enum class SearchEnd { verified, nothing_verified, failed };

  // Applies a result once: candidates go to the page, then one Mac is chosen and adopted, then the
  // next search is planned by how that ended.
  void apply_search() {
    Finished finished = std::move(*finished_);
    finished_.reset();
    std::string message;
    SearchEnd end = SearchEnd::failed;
    // The search ran for a host that is no longer set; adopting its result would undo the user's
    // change.
    if (settings().host != finished.host) {
      message = host_changed_meanwhile;
    } else if (auto* search = std::get_if<launcher::Search>(&finished.outcome)) {
      {
        auto held = lock(args_.view->mutex);
        json::Json candidates = json::Json::array();
        for (const auto& candidate : search->candidates) candidates.push_back(candidate.to_json());
        view().launcher["candidates"] = std::move(candidates);
        view().launcher["legacy"] = search->legacy;
      }
      std::optional<launcher::Resolved> mac;
      // A selection checked only the address the user chose, so its single answer is taken.
      // Otherwise the pairing decides.
      if (finished.selection) {
        if (!search->candidates.empty()) mac = search->candidates.front();
      } else {
        mac = launcher::automatic(data_folder_, search->candidates);
      }
      if (!mac) {
        end = SearchEnd::nothing_verified;
      } else if (auto adopted = adopt(*mac); !adopted) {
        message = adopted.error();
      } else {
        end = SearchEnd::verified;
      }
    } else {
      message = std::get<std::string>(finished.outcome);
    }

    const auto now = Clock::now();
    auto held = lock(args_.view->mutex);
    json::Json& status = view().launcher;
    status["searching"] = false;
    if (end == SearchEnd::verified) {
      status["error"] = "";
      search_failures_ = 0;
      next_search_ = now + args_.options.search.after_verified;
      return;
    }
    // Stops at the maximum instead of wrapping to 0, which would shorten the wait again.
    if (search_failures_ < std::numeric_limits<std::uint32_t>::max()) ++search_failures_;
    status["verified"] = false;
    if (end == SearchEnd::nothing_verified) {
      status["error"] = is_true(status, "legacy") ? legacy_only : mac_not_found;
    } else {
      status["error"] = message;
    }
    next_search_ = now + mac_search::backoff(search_failures_, args_.options.search);
  }

  // Moves the recorder to where the paired Mac was verified.
  Result<void> adopt(const launcher::Resolved& mac) {
    if (!args_.settings_path.has_parent_path()) return vostel::fail("Instellingenmap ontbreekt");
    // Both files are written before the recorder itself switches, so a failed save leaves it
    // polling the old host.
    if (auto remembered = launcher::remember(data_folder_, mac); !remembered) return remembered;
    Settings changed = settings();
    changed.host = mac.host;
    if (auto saved = atomic(args_.settings_path, changed); !saved) return saved;
    // Compared before the settings are replaced on the next line; afterwards the two hosts would
    // be equal.
    const bool moved = changed.host != settings().host;
    args_.settings = changed;
    json::Json status = launcher::status(data_folder_);
    {
      auto held = lock(args_.view->mutex);
      view().launcher = std::move(status);
      if (moved) {
        view().host = mac.host;
        view().connected = false;
        // Recording does not follow songs at a new address until the user switches it on again.
        follow_off();
        view().start_notice = moved_mac;
      }
    }
    if (moved) {
      last_controller_time_.reset();
      controller_changed_ = Clock::now();
      last_poll_ = Clock::now() - long_ago();
    }
    return {};
  }

  // The USB side and the view get each choice that next returns; only those the gate counted as
  // new may start a recording. A choice is acknowledged after it has been stored in the view.
  void read_title_port() {
    if (!port_) return;
    port_->begin_pass();
    while (auto choice = port_->next(gate_)) {
      {
        auto held = lock(args_.view->mutex);
        usb_side::song(view(), choice->song, choice->arrived);
        view().song = choice->song;
      }
      port_->acknowledge(*choice);
      if (choice->counts) decide(choice->song);
    }
  }

  // A choice the gate counted as new becomes a "song_start" when REAPER can take it.
  void decide(const Song& song) {
    auto held = lock(args_.view->mutex);
    switch (decide_song(view(), awaited_.has_value(), queued_.has_value())) {
      case SongDecision::ignore:
        return;
      case SongDecision::refuse:
        view().error = choice_not_recorded;
        return;
      case SongDecision::start:
        break;
    }
    // Pending from here on: a page command that arrives while the settings are saved for this start is
    // refused by the request itself instead of being dropped in the next pass.
    view().busy = true;
    queued_ = json::Json{{"action", "song_start"},
                         {"title", song.title},
                         {"index", song.index},
                         {"duration_s", song.duration_s}};
  }

  // Sends the queued command at most once. The slot is emptied first, so a command that is refused
  // or fails is not tried again in a later pass.
  void send_queued() {
    if (!queued_) return;
    json::Json record = std::move(*queued_);
    queued_.reset();
    if (!ready_) {
      auto held = lock(args_.view->mutex);
      view().error = previous_unconfirmed;
      return;
    }
    const std::uint64_t seq = args_.settings.next_seq;
    // One more would wrap to 0 and reuse old numbers, so the last value is refused.
    if (seq == std::numeric_limits<std::uint64_t>::max()) {
      auto held = lock(args_.view->mutex);
      view().busy = false;
      view().error = sequence_exhausted;
      return;
    }
    // The raised number is saved before the command goes out: with next_seq 7 the file holds 8 and
    // the record carries 7. A crash in between skips a number, whereas saving afterwards could
    // send 7 twice. If the save fails nothing is sent, and 7 stays skipped for this run.
    args_.settings.next_seq = seq + 1;
    if (args_.options.before_command_save) args_.options.before_command_save();
    if (auto saved = atomic(args_.settings_path, args_.settings); !saved) {
      auto held = lock(args_.view->mutex);
      view().busy = false;
      view().error = saved.error();
      return;
    }
    record["seq"] = seq;
    record["client"] = settings().client;
    record["session"] = session_;
    {
      auto held = lock(args_.view->mutex);
      view().busy = true;
      view().uncertain = false;
      view().error.clear();
    }
    const auto now = Clock::now();
    // Set before the request, since REAPER may have taken a command whose answer got lost. A
    // failed request therefore leaves it awaited, and the status poll finds out what happened.
    awaited_ = Awaited{now, seq};
    ready_ = false;
    // Makes the poll later in this same pass due.
    last_poll_ = now - long_ago();
    if (auto sent = reaper::get(*http_, base(), reaper::command_path(record)); !sent) {
      auto held = lock(args_.view->mutex);
      view().uncertain = true;
      view().connected = false;
      view().error = sent.error() + ". Bevestiging wordt nagevraagd; opdracht niet opnieuw verstuurd";
    }
  }

  std::string base() const { return settings().host + ":" + std::to_string(args_.options.link.port); }

  // The clock is checked before the lock: most passes have no heartbeat due.
  void heartbeat() {
    const auto now = Clock::now();
    if (now - last_heartbeat_ < args_.options.link.heartbeat_interval) return;
    bool connected = false;
    {
      auto held = lock(args_.view->mutex);
      // last_heartbeat_ stays as it was; only the recheck moves, so the mode is looked at once per
      // interval.
      if (usb_side::usb_only(view())) {
        heartbeat_recheck_ = now + args_.options.link.heartbeat_interval;
        return;
      }
      connected = view().connected;
    }
    if (connected) {
      // A new UUID makes each beat differ from the one before. If none can be made, the beat still
      // goes out with an empty tick.
      const json::Json record = {{"client", settings().client},
                                 {"session", session_},
                                 {"tick", vostel::uuid::new_v4().value_or("")}};
      (void)reaper::get(*http_, base(), reaper::heartbeat_path(record));
    }
    // Moved on without a connection or after a failed request too, so a silent Mac is not tried on
    // every pass.
    last_heartbeat_ = now;
  }

  void poll_status() {
    const auto interval = poll_interval();
    if (Clock::now() - last_poll_ < interval) return;
    // With a command awaited the poll goes on even in USB-only mode, as nothing else can confirm
    // it.
    if (!awaited_) {
      auto held = lock(args_.view->mutex);
      // Looked at again an interval later: a switch out of USB-only mode comes from the USB side.
      if (usb_side::usb_only(view())) {
        poll_recheck_ = Clock::now() + interval;
        return;
      }
    }
    auto body = reaper::get(*http_, base(), reaper::status_path);
    auto record = body ? reaper::read_status(*body) : Result<json::Json>(std::unexpected(body.error()));
    // Taken after the answer, so a slow request is still followed by a full interval.
    last_poll_ = Clock::now();
    auto held = lock(args_.view->mutex);
    if (record) {
      status_read(std::move(*record));
    } else {
      status_failed(record.error());
    }
  }

  // The caller holds the View's lock.
  void status_failed(const std::string& message) {
    View& v = view();
    v.connected = false;
    const auto reaper_closing = json::as_bool(json::member(v.remote, "reaper_closing"));
    // Losing contact is expected when the last status said REAPER was closing at the end of the
    // evening and no command is open or in doubt. Then the page gets a notice instead of a network
    // error. The last record stays in v.remote, so later failed polls are judged the same way.
    if (!awaited_ && !v.busy && !v.uncertain && text_is(v.remote, "state", "closed") && reaper_closing) {
      v.reaper_closed = *reaper_closing;
      if (v.reaper_closed) {
        v.network_error.clear();
        v.start_notice = evening_saved;
      } else {
        v.network_error = message;
      }
    } else {
      v.reaper_closed = false;
      v.network_error = message;
    }
  }

  // The caller holds the View's lock.
  void status_read(json::Json record) {
    View& v = view();
    const auto now = Clock::now();
    v.reaper_closed = false;
    // With REAPER alone recording, following stops once the status reports an audio fault, no
    // project, or a closed state with REAPER closing.
    if (usb_side::reaper_only(v) &&
        (is_true(record, "audio_fault") || is_false(record, "project_available") ||
         (text_is(record, "state", "closed") && is_true(record, "reaper_closing")))) {
      follow_off();
    }
    // Only the change from available to gone clears the error, so this needs v.remote to hold the
    // previous record still; it is replaced at the end.
    if (is_false(record, "project_available") && is_true(v.remote, "project_available") && !awaited_) {
      v.error.clear();
    }
    const json::Json& controller_time = json::member(record, "controller_time");
    if (controller_time.is_number()) {
      // The script is alive while its time keeps changing; the value is not compared with our
      // clock, which may differ from the Mac's. With a window of 3 s and the last change at 10 s,
      // the same value still counts as connected at 12 s and no longer at 13 s.
      if (!last_controller_time_ || *last_controller_time_ != controller_time) {
        controller_changed_ = now;
        last_controller_time_ = controller_time;
      }
      v.connected = now - controller_changed_ < args_.options.link.alive_window;
    } else {
      last_controller_time_.reset();
      v.connected = false;
    }
    v.network_error = v.connected ? std::string() : std::string(script_silent);
    // Client and number must both match, as another client may have used the same number. While 7
    // is awaited, a status with 6 changes nothing.
    if (awaited_ && v.connected && text_is(record, "client", settings().client)) {
      if (json::as_u64(json::member(record, "seq")) == awaited_->seq) {
        const std::string* last_error = json::as_text(json::member(record, "last_error"));
        // Confirmed means that the script dealt with the command, not that it succeeded: its
        // last_error is shown as the result.
        v.error = last_error != nullptr ? *last_error : std::string();
        v.busy = false;
        v.uncertain = false;
        awaited_.reset();
        ready_ = true;
      }
    }
    v.remote = std::move(record);
  }

  // Gives up waiting without forgetting. ready_ lets a new command through, while awaited_ stays,
  // so a late confirmation can still clear the doubt.
  void check_confirmation_limit() {
    if (!awaited_ || ready_ || Clock::now() - awaited_->sent <= args_.options.link.confirmation_limit) return;
    auto held = lock(args_.view->mutex);
    view().busy = false;
    view().uncertain = true;
    view().error = not_confirmed;
    ready_ = true;
  }

  struct Running {
    std::shared_ptr<mac_search::Channel> channel;
    std::string host;  // the settings' host when the search started
    bool selection;
  };
  struct Finished {
    std::string host;
    bool selection;
    mac_search::Outcome outcome;
  };

  RecorderArguments args_;
  std::filesystem::path data_folder_;
  std::optional<std::string> chosen_;
  bool find_requested_ = false;
  Clock::time_point next_search_;
  std::uint32_t search_failures_ = 0;
  std::optional<Running> running_;
  // After each search step at most one of running_ and finished_ is set; a finished result may
  // wait here for several passes until the command in flight is confirmed or times out.
  std::optional<Finished> finished_;
  std::optional<reaper::HttpClient> http_;
  std::optional<TitlePort> port_;
  std::string session_;
  Gate gate_;
  // Lives within one pass: filled by a page command or a song choice and emptied by send_queued.
  std::optional<json::Json> queued_;
  std::optional<Awaited> awaited_;
  // Reads together with awaited_: false means a command is within its confirmation limit; true
  // with awaited_ set means the limit has passed; true without it means nothing is open. It is not
  // false while awaited_ is empty.
  bool ready_ = true;
  Clock::time_point last_poll_;
  Clock::time_point last_heartbeat_;
  // Not due before these: the poll and the heartbeat were skipped in USB-only mode.
  Clock::time_point poll_recheck_;
  Clock::time_point heartbeat_recheck_;
  std::optional<json::Json> last_controller_time_;
  Clock::time_point controller_changed_;
};

}  // namespace

void run(RecorderArguments arguments) {
  vostel::set_thread_name("vostel-recorder");
  // Outlives the recorder and with it the title port.
  const auto held = std::move(arguments.held);
  // The temporary Recorder is destroyed at the end of this statement, before `held`, which was
  // moved out of the arguments first for that reason.
  Recorder(std::move(arguments)).run();
}

}  // namespace vostel_recorder_core
