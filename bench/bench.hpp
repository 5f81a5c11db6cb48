#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vostel/json.hpp"
#include "vostel_recorder_core/divodovo.hpp"
#include "vostel_recorder_core/recorder_options.hpp"
#include "vostel_testing/reaper_peer.hpp"
#include "vostel_testing/temp_dir.hpp"
#include "vostel_testing/wait.hpp"
#include "vostel_testing/x32_peer.hpp"

namespace vostel_bench {

using Clock = std::chrono::steady_clock;

// Shows the usual console lines, without colours, and keeps each benchmark's time per iteration in
// nanoseconds.
class Keeper : public benchmark::ConsoleReporter {
 public:
  Keeper() : ConsoleReporter(OO_Tabular) {}

  std::map<std::string, double> nanoseconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
};

// One line of the closing table.
struct Row {
  std::string figure;
  std::string value;
  std::string reference;
  std::string target;
  std::optional<bool> ok;  // empty for a line without a target of its own
};

std::vector<Row> idle_cost(std::chrono::seconds window);
std::vector<Row> state_poll();
std::vector<Row> song_to_reaper();
std::vector<Row> redaction();
std::vector<Row> update_download();
std::vector<Row> companion_round_trip();
std::vector<Row> window_start();
std::vector<Row> app_idle(std::chrono::seconds window);

// A recorder on a fresh settings folder that follows the setlist and is connected to `peer`; closed, and
// its thread awaited, when it goes out of scope. Throws std::runtime_error when it cannot get there.
class FollowingRecorder {
 public:
  explicit FollowingRecorder(const vostel::testing::ReaperPeer& peer,
                             vostel_recorder_core::RecorderOptions options = {});
  FollowingRecorder(const FollowingRecorder&) = delete;
  FollowingRecorder& operator=(const FollowingRecorder&) = delete;
  ~FollowingRecorder();

  const vostel_recorder_core::Divodovo& recorder() const { return *recorder_; }
  std::uint16_t title_port() const { return title_port_; }
  vostel::json::Json state() const;

 private:
  void close_and_wait();

  vostel::testing::TempDir dir_;
  // A mixer on loopback, so the USB side of the state is a connected one.
  vostel::testing::X32Peer mixer_{"127.0.0.2", 0, vostel::testing::X32Peer::Broadcasts::heard};
  std::uint16_t title_port_;
  std::optional<vostel_recorder_core::Divodovo> recorder_;
};

// A port that was free a moment ago: the recorder binds the title port itself.
std::uint16_t free_udp_port();

using vostel::testing::eventually;

// The nearest-rank percentile of durations, in milliseconds.
double percentile_ms(std::vector<Clock::duration> values, double percent);

// A number with a fixed count of decimals.
std::string fixed(double value, int decimals);

// A process and all its descendants (WebKit's web and network processes among them), the root first.
std::vector<pid_t> descendants(pid_t root);
// Rss and Pss of one process in MB.
std::pair<double, double> rollup(pid_t pid);
// Ends the root with SIGTERM (SIGKILL after 10 s), reaps it, and waits for the rest of the tree to go.
void stop(const std::vector<pid_t>& tree);

}  // namespace vostel_bench
