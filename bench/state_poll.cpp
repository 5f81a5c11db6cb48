// The page polls the whole state object; each poll should cost little more than writing that object out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "bench.hpp"
#include "vostel_testing/setlist_sender.hpp"

namespace vostel_bench {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;

constexpr double ratio_limit = 2.0;
constexpr const char* poll_name = "state_poll/api_state_dump";
constexpr const char* bare_name = "state_poll/bare_dump";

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

// Following on, a chosen song that went out as a confirmed "song_start", and the peer's status record in
// `remote`.
void fill_state(const FollowingRecorder& following) {
  vostel::testing::SetlistSender setlist;
  setlist.choose("bench", 1, "Inzet", following.title_port());
  setlist.choose("bench", 2, "Zoutelande", following.title_port());
  const bool confirmed = eventually(
      [&] {
        Json state = following.state();  // not const: a missing member reads as null
        return state["busy"] == false && state["song"].is_object() && state["remote"]["seq"] == 1;
      },
      5s);
  if (!confirmed) throw std::runtime_error("no confirmed song start: " + following.state().dump());
}

}  // namespace

std::vector<Row> state_poll() {
  std::printf("== state poll\n");
  std::fflush(stdout);
  vostel::testing::ReaperPeer peer;
  FollowingRecorder following(peer);
  fill_state(following);
  const Json full = following.state();
  std::printf("  state object (%zu bytes): %s\n", full.dump().size(), full.dump().c_str());

  const auto& recorder = following.recorder();
  const Json body = Json::object();
  benchmark::RegisterBenchmark(poll_name, [&](benchmark::State& loop) {
    for ([[maybe_unused]] auto _ : loop) {
      auto answer = recorder.api("state", body);
      if (!answer) {
        loop.SkipWithError(answer.error().c_str());
        break;
      }
      std::string text = answer->dump();
      benchmark::DoNotOptimize(text);
    }
  })->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(bare_name, [&](benchmark::State& loop) {
    for ([[maybe_unused]] auto _ : loop) {
      std::string text = full.dump();
      benchmark::DoNotOptimize(text);
    }
  })->Unit(benchmark::kNanosecond);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::ClearRegisteredBenchmarks();
  std::printf("\n");

  if (!keeper.nanoseconds.contains(poll_name) || !keeper.nanoseconds.contains(bare_name)) {
    return {{"state poll (api + dump)", "not run", "", "<= 2x reference", std::nullopt}};
  }
  const double poll = keeper.nanoseconds[poll_name] / 1000.0;
  const double bare = keeper.nanoseconds[bare_name] / 1000.0;
  const double ratio = poll / bare;
  return {{"state poll (api + dump)", fixed(poll, 2) + " us/call",
           fixed(bare, 2) + " us bare dump (" + fixed(ratio, 2) + "x)",
           "<= " + fixed(ratio_limit, 0) + "x reference", ratio <= ratio_limit}};
}

}  // namespace vostel_bench
