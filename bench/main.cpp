// Runs every figure and closes with one table of figures, references and targets. A figure over its target
// is reported, not an error: the exit status only says whether everything could be measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "bench.hpp"

namespace {

using vostel_bench::Row;

constexpr std::string_view idle_variable = "VOSTEL_BENCH_IDLE_SECONDS";
constexpr int default_idle_seconds = 20;
// The running app's idle window; a quick run's VOSTEL_BENCH_IDLE_SECONDS shortens it too.
constexpr int default_app_idle_seconds = 60;

// The idle window; a quick run sets VOSTEL_BENCH_IDLE_SECONDS.
std::optional<std::chrono::seconds> idle_window() {
  const char* text = std::getenv(idle_variable.data());
  if (text == nullptr || *text == '\0') return std::chrono::seconds(default_idle_seconds);
  const std::string_view value(text);
  int seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size() || seconds < 1) return std::nullopt;
  return std::chrono::seconds(seconds);
}

void print_table(const std::vector<Row>& rows) {
  const Row heading{"figure", "value", "reference", "target", std::nullopt};
  std::array<std::size_t, 4> widths{};
  const auto widen = [&](const Row& row) {
    widths[0] = std::max(widths[0], row.figure.size());
    widths[1] = std::max(widths[1], row.value.size());
    widths[2] = std::max(widths[2], row.reference.size());
    widths[3] = std::max(widths[3], row.target.size());
  };
  widen(heading);
  std::ranges::for_each(rows, widen);
  const auto print = [&](const Row& row, const char* verdict) {
    std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), row.figure.c_str(),
                static_cast<int>(widths[1]), row.value.c_str(), static_cast<int>(widths[2]),
                row.reference.c_str(), static_cast<int>(widths[3]), row.target.c_str(), verdict);
  };
  print(heading, "verdict");
  for (const auto& row : rows) print(row, !row.ok ? "" : *row.ok ? "ok" : "over");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const auto window = idle_window();
  if (!window) {
    std::fprintf(stderr, "vostel_bench: %s must be a whole number of seconds, at least 1\n",
                 idle_variable.data());
    return 2;
  }

  std::vector<Row> rows;
  bool measured = true;
  // A section that cannot be measured (a loaded machine may keep a first paint away) leaves the others.
  const auto section = [&](const char* name, auto run) {
    try {
      auto figures = run();
      rows.insert(rows.end(), figures.begin(), figures.end());
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "vostel_bench: %s: %s\n", name, failure.what());
      measured = false;
    }
  };
  // First, while the process holds nothing else: its resident memory is part of that figure.
  section("idle cost", [&] { return vostel_bench::idle_cost(*window); });
  section("state poll", [] { return vostel_bench::state_poll(); });
  section("song choice to REAPER", [] { return vostel_bench::song_to_reaper(); });
  section("companion round trip", [] { return vostel_bench::companion_round_trip(); });
  section("redaction", [] { return vostel_bench::redaction(); });
  section("update download", [] { return vostel_bench::update_download(); });
  section("window start", [] { return vostel_bench::window_start(); });
  const char* quick = std::getenv(idle_variable.data());
  const auto app_window =
      quick != nullptr && *quick != '\0' ? *window : std::chrono::seconds(default_app_idle_seconds);
  section("app idle", [&] { return vostel_bench::app_idle(app_window); });
  print_table(rows);
  return measured ? 0 : 1;
}
