/*
 * Starts a recording on the mixer's USB stick and later stops that session and puts the changed
 * settings back. start_record checks that recording is allowed, applies the groups from
 * rec_groups, sends state 4 once and then only reads until the transport and a new file name are
 * confirmed. That name goes into the journal, and stop_owned compares it with the file the mixer
 * reports to decide whether the transport is still this session's to stop. owned_ and listening_
 * carry the session between the calls, and playback sessions end through stop_owned too.
 */
#include <thread>

#include "mixer_terms.hpp"
#include "vostel/lock.hpp"
#include "vostel_recorder_core/usb/worker.hpp"

namespace vostel_recorder_core::usb {
namespace {

using namespace terms;

using namespace std::chrono_literals;
using usb_osc::Arg;
using vostel::fail;
using vostel::lock;

constexpr std::string_view tape_state = "/-stat/tape/state";
constexpr std::string_view tape_file = "/-stat/tape/file";
// stop_owned recognises this notice by its first sentence, so a change to that sentence must be
// made there as well.
constexpr std::string_view recording_notice =
    "USB neemt Main L/R op. Reaper-multitrack is een afzonderlijke opname.";
constexpr std::string_view playback_notice_prefix = "USB naar alle vijf IEM-mixen";
constexpr std::string_view default_title = "USB-opname";

}  // namespace

Result<void> Worker::start_record(const std::string& title) {
  {
    // The block ends the lock before the mixer is contacted, so the store is not held during slow
    // reads.
    auto held = lock(shared_.store_mutex);
    const auto& choice = shared_.store.current();
    if (choice && choice->blocks_recording()) return fail(std::string(record_blocked_reason));
  }
  if (args_.settings.mode == Mode::reaper) return fail("Kies eerst USB-stereo of Reaper + USB");
  if (auto stick = mounted(); !stick) return stick;
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  // Read before the transport starts: confirm_record_file looks for a name that differs from this
  // one, and a later read could already return the new file.
  auto previous = read_text(tape_file);
  if (!previous) return std::unexpected(previous.error());
  auto groups = rec_groups();
  if (!groups) return std::unexpected(groups.error());
  if (auto begun = begin("record", std::move(*groups)); !begun) return begun;
  take_title_ = title;
  // When the restore succeeds only the apply error is returned; when it fails too, both errors are
  // joined in one message.
  if (auto applied = apply(); !applied) {
    auto restored = restore();
    if (restored) return applied;
    return fail(applied.error() + ". USB-instellingen nog niet volledig hersteld: " + restored.error() +
                ". Kies Herstel USB-instellingen zodra de mixer gestopt is");
  }
  // Set before the start command, so that after a failure below stop_owned checks file and state
  // instead of going straight to restore.
  owned_ = true;
  listening_ = false;
  // Checked a second time because the transport may have been started elsewhere while the settings
  // were being applied.
  if (auto stopped = ensure_stopped(); !stopped) return stopped;
  if (auto written = write(tape_state, Arg::Int(4)); !written) return written;
  if (auto running = confirm_transport(4); !running) return running;
  auto file = confirm_record_file(*previous);
  if (!file) return std::unexpected(file.error());
  args_.journal->file = *file;
  if (auto saved = journal_save(); !saved) return saved;
  auto held = lock(shared_.view_mutex);
  shared_.view.notice = recording_notice;
  return {};
}

// Builds four groups of one parameter each: /outputs/rec/01/src = 1, /outputs/rec/01/pos = 8, then
// /outputs/rec/02/src = 2 and /outputs/rec/02/pos = 8.
Result<std::vector<Group>> Worker::rec_groups() {
  std::vector<Group> groups;
  for (int channel = 1; channel <= 2; ++channel) {
    const std::string prefix = "/outputs/rec/0" + std::to_string(channel);
    for (auto [address, value] : {std::pair{prefix + "/src", channel}, std::pair{prefix + "/pos", 8}}) {
      auto built = group({{address, Arg::Int(value)}});
      if (!built) return std::unexpected(built.error());
      groups.push_back(std::move(*built));
    }
  }
  return groups;
}

// Polls with reads only and never repeats the command. The deadline is tested after a read, so at
// least one answer is judged, and a slow read can carry the wait past 1200 ms.
Result<void> Worker::confirm_transport(std::int32_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 1200ms;
  for (;;) {
    if (!connection_) return fail(std::string(no_mixer));
    auto value = read(tape_state);
    if (!value) return fail("USB-opdracht niet bevestigd en niet opnieuw verstuurd: " + value.error());
    auto state = value->int_();
    if (!state) return std::unexpected(state.error());
    if (*state == expected) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("USB-opdracht niet bevestigd; niet opnieuw verstuurd. Controleer de X32");
    }
    std::this_thread::sleep_for(50ms);
  }
}

Result<std::string> Worker::confirm_record_file(const std::string& previous) {
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  for (;;) {
    auto file = read_text(tape_file);
    if (!file) return std::unexpected(file.error());
    auto state = read_int(tape_state);
    if (!state) return std::unexpected(state.error());
    // Both 3 and 4 count as a recording session here; another state ends the wait at once, since
    // no new file can be tied to this start any more.
    if (*state != 3 && *state != 4) {
      return fail(
          "USB-opname is gestopt of extern gewijzigd voordat het nieuwe bestand bevestigd was; niet opnieuw "
          "gestart");
    }
    // Only the last path components are compared, so the same file name under another folder does
    // not count as new.
    if (wav_path(*file) && last_component(*file) != last_component(previous)) return *file;
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          "USB neemt op, maar de nieuwe bestandsnaam is niet bevestigd. Stop zo nodig op de X32; niet "
          "opnieuw starten");
    }
    std::this_thread::sleep_for(60ms);
  }
}

Result<void> Worker::stop_owned() {
  // Without an owned session no stop command is sent; only the settings are put back.
  if (!owned_) return restore();
  auto state = read_int(tape_state);
  if (!state) return std::unexpected(state.error());
  auto file = read_text(tape_file);
  if (!file) return std::unexpected(file.error());
  if (!args_.journal) return fail("USB-herstelbestand ontbreekt");

  const std::string& session_file = args_.journal->file;
  // An empty journal name matches nothing. The looser match on the last component is for playback,
  // where reference_play first stores the bare file name; a stored name that starts with a slash
  // must match in full.
  const bool selected =
      !session_file.empty() && (session_file == *file || (listening_ && !session_file.starts_with('/') &&
                                                          last_component(*file) == session_file));
  if (!selected) {
    // Another file is active, so a stop would hit a transport this session did not start. In state
    // 0 there is nothing to stop, and the session is dropped without adding a take.
    if (*state != 0) {
      return fail(
          "USB-bestand is extern gewisseld of niet bevestigd; niet gestopt. Stop zo nodig op de X32 en kies "
          "Herstel "
          "USB-instellingen");
    }
    owned_ = false;
    listening_ = false;
    return restore();
  }
  if (*state != 0) {
    // The file matches, but the state must also fit the session: 1 or 2 for playback, 3 or 4 for
    // recording.
    const bool expected = listening_ ? (*state == 1 || *state == 2) : (*state == 3 || *state == 4);
    if (!expected) return fail("USB-transport is extern gewijzigd; niet gestopt");
    if (auto written = write(tape_state, Arg::Int(0)); !written) return written;
    if (auto stopped = confirm_transport(0); !stopped) return stopped;
  }
  const auto publish = [this] {
    auto held = lock(shared_.view_mutex);
    shared_.view.last = args_.settings.last;
    if (shared_.view.notice.starts_with("USB neemt Main L/R op.") ||
        shared_.view.notice.starts_with(playback_notice_prefix)) {
      shared_.view.notice.clear();
    }
  };
  // Ownership is still set here, so if persist fails the next call comes back to this point;
  // add_take then replaces the entry for the same file instead of doubling it.
  if (!listening_ && wav_path(*file)) {
    args_.settings.add_take(Take{*file, take_title_.empty() ? std::string(default_title) : take_title_});
    if (auto saved = persist(); !saved) return saved;
    // The take is kept: the page shows it even when putting the settings back fails below.
    publish();
  }
  // Cleared before restore, so a call after a failed restore only tries the restore again.
  owned_ = false;
  listening_ = false;
  if (auto restored = restore(); !restored) return restored;
  if (auto polled = sync(); !polled) return polled;
  publish();
  return {};
}

}  // namespace vostel_recorder_core::usb
