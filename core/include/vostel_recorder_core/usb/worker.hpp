#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/song.hpp"
#include "vostel_recorder_core/usb/action.hpp"
#include "vostel_recorder_core/usb/records.hpp"
#include "vostel_recorder_core/usb/shared.hpp"
#include "vostel_recorder_core/usb_osc/x32.hpp"

namespace vostel_recorder_core::usb {

struct WorkerArguments {
  ActionQueue::Receiver actions;
  Settings settings;
  std::optional<Journal> journal;
  std::shared_ptr<Shared> shared;
  std::filesystem::path data_folder;
  MixerNetwork network;
};

// Body of the thread "recorder-usb", the only code that talks to the mixer. Sets the finished flag when
// it ends.
void run_worker(WorkerArguments arguments);

using WorkerBody = std::function<void(WorkerArguments)>;

// One folder of the stick as the mixer lists it: (index from 1, name); folders as "[name]".
using Listing = std::vector<std::pair<std::int32_t, std::string>>;

// The "host" texts of mixer descriptions, in order.
std::vector<std::string> hosts_of(const std::vector<vostel::json::Json>& mixers);

// A file name of a WAV recording, and a path of one on the stick.
bool wav_name(std::string_view name);
bool wav_path(std::string_view path);

// The state of the USB worker thread.
class Worker {
 public:
  explicit Worker(WorkerArguments arguments);

  void run();

  // One `usb_` request; nothing or the user's message.
  Result<void> command(std::string_view name, const vostel::json::Json& body);

  Result<void> connect(const std::string& host, bool accept_another, const std::optional<std::string>& role);
  Result<void> sync();
  void transport_lost(const std::string& message);
  Result<void> mounted();
  Result<void> ensure_stopped();
  Result<void> persist();
  Result<usb_osc::X32*> x();

  // Journaled mixer changes: every setting a session changes is on disk before it changes, and is put
  // back afterwards only where the mixer still holds what the session set.
  Result<Group> group(const std::vector<std::pair<std::string, usb_osc::Arg>>& targets);
  Result<void> begin(const std::string& kind, std::vector<Group> groups);
  Result<void> guards();
  Result<void> apply();
  Result<void> journal_save();
  Result<void> clear_journal();
  Result<void> restore();
  const std::optional<Journal>& journal() const { return args_.journal; }

  // Our own takes of the main mix, and the end of any session of our own.
  Result<void> start_record(const std::string& title);
  Result<std::vector<Group>> rec_groups();
  Result<void> stop_owned();
  Result<void> confirm_transport(std::int32_t expected);
  Result<std::string> confirm_record_file(const std::string& previous);

  // Playback of a recording or a sample into the five in-ear mixes through aux 7/8.
  Result<void> start_play_kind(bool by_index, std::int32_t index, const std::string& name, bool for_sample);
  Result<std::vector<Group>> play_groups();

  // The reference tone for the mixing app, through the routing the mixer already has.
  Result<void> reference_play(const vostel::json::Json& payload);

  Result<Listing> directory();
  Result<std::vector<Entry>> files();
  Result<void> select_directory(std::int32_t index, const std::string& name, const Listing& listing);
  Result<void> sample_directory(const std::string& folder);

 private:
  // Searches the network for mixers and shows what it found: their descriptions in order of answer.
  Result<std::vector<vostel::json::Json>> discover();
  void attempt_connection();
  // True when connected (or closing), false when the user has to choose among several mixers.
  Result<bool> find_mixer();
  void execute(const Action::Request& request);
  void follow_song(const Action::Song& choice);
  void follow_changed(bool on);
  // Publishes `owned`, `listening` and `recovery` as the worker holds them; the caller holds the lock.
  void publish_session(View& view) const;
  // Our own session runs and is of this journal kind.
  bool owns(std::string_view kind) const;
  // Switches USB following off; true when it was on.
  bool disarm();
  bool transport_stopped();
  // A failure of our own session's end goes to the state's error; the loop goes on.
  void report(const Result<void>& outcome);

  // One exchange with the mixer after the connection check every exchange makes ("Verbind eerst met de
  // X32"); read_int and read_text add the value accessors' messages.
  Result<usb_osc::Arg> read(std::string_view address);
  Result<std::int32_t> read_int(std::string_view address);
  Result<std::string> read_text(std::string_view address);
  Result<void> write(std::string_view address, const usb_osc::Arg& value);
  // The stereo links a playback's routing rests on, read in their fixed order.
  Result<std::vector<Guard>> read_guards();
  // Every setting of the group reads as its `before` or its `after`; the first that does not is named in
  // `message` in place of its "{}".
  Result<void> reads_as(const Group& group, usb_osc::Arg Parameter::*side, std::string_view message);

  WorkerArguments args_;
  Shared& shared_;
  std::optional<usb_osc::X32> connection_;
  Gate gate_;
  std::string take_title_;
  bool owned_ = false;
  bool listening_ = false;
  std::chrono::steady_clock::time_point last_poll_;
  std::chrono::steady_clock::time_point reconnect_at_;
  std::uint32_t failures_ = 0;
};

}  // namespace vostel_recorder_core::usb
