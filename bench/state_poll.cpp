// The page polls the whole state object; building it should cost little more than writing that object out.
// The figure is `api("state")` per call (the answer built and released); the page's own serialisation of
// the answer is shown beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>

#include "bench.hpp"
#include "vostel_testing/setlist_sender.hpp"

namespace vostel_bench {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;
using vostel::json::member;

constexpr double ratio_limit = 2.0;
constexpr const char* poll_name = "state_poll/api_state";
constexpr const char* page_name = "state_poll/api_state_dump";
constexpr const char* bare_name = "state_poll/bare_dump";

// Following on, a chosen song that went out as a confirmed "song_start", and the peer's status record in
// `remote`.
void fill_state(const FollowingRecorder& following) {
  vostel::testing::SetlistSender setlist;
  setlist.choose("bench", 1, "Inzet", following.title_port());
  setlist.choose("bench", 2, "Zoutelande", following.title_port());
  const bool confirmed = eventually(
      [&] {
        const Json state = following.state();
        return member(state, "busy") == false && member(state, "song").is_object() &&
               member(member(state, "remote"), "seq") == 1;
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
      benchmark::DoNotOptimize(answer);
    }
  })->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(page_name, [&](benchmark::State& loop) {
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

  const auto measured = [&](const char* name) { return keeper.nanoseconds.contains(name); };
  if (!measured(poll_name) || !measured(page_name) || !measured(bare_name)) {
    return {{"state poll (api)", "not run", "", "<= 2x reference", std::nullopt}};
  }
  const double bare = keeper.nanoseconds[bare_name] / 1000.0;
  const auto against_bare = [&](const char* name) {
    const double value = keeper.nanoseconds[name] / 1000.0;
    return std::pair{fixed(value, 2) + " us/call",
                     fixed(bare, 2) + " us bare dump (" + fixed(value / bare, 2) + "x)"};
  };
  const auto [poll, poll_reference] = against_bare(poll_name);
  const auto [page, page_reference] = against_bare(page_name);
  const double ratio = keeper.nanoseconds[poll_name] / keeper.nanoseconds[bare_name];
  return {{"state poll (api)", poll, poll_reference, "<= " + fixed(ratio_limit, 0) + "x reference",
           ratio <= ratio_limit},
          {"state poll + page's dump", page, page_reference, "", std::nullopt}};
}

}  // namespace vostel_bench
