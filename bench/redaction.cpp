// Redaction runs on every error line a page request returns and on every text of a diagnose report; its
// cost per 2,048-character line is shown beside a plain copy of the same line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_bench {
namespace {

constexpr const char* clean_name = "redaction/text_no_match";
constexpr const char* matches_name = "redaction/text_every_pattern";
constexpr const char* copy_name = "redaction/plain_copy";

// Words that no pattern matches, up to exactly 2,048 characters.
std::string filled(std::string line) {
  static const std::string words = "de mixer gaf geen antwoord op de vraag naar de opname van het nummer ";
  while (line.size() < 2048) line += words;
  line.resize(2048);
  return line;
}

// One match of every pattern; the two that run to the end of the text come last.
std::string with_matches() {
  const std::string kinds =
      "-----BEGIN RSA PRIVATE KEY-----MIIBOgIBAAJBAK-----END RSA PRIVATE KEY----- wachtwoord: geheim "
      "koppelcode 123456 ordernummer 1234567 \"dit is een citaat van meer dan dertig tekens\" "
      "vostel-cloud-1abcdef sk-abcdef https://vostel.nl/a 192.168.1.20:8080 fe80:0:0:1::2 "
      "AA-BB-CC-DD-EE-0F 0f8fad5b-d9cb-469f-a165-70867728950e jan@voorbeeld.nl +31 6 1234 5678 "
      "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 ";
  const std::string tail = " /Users/jan/set.wav refrein: la la la";
  std::string line = filled(kinds);
  line.replace(line.size() - tail.size(), tail.size(), tail);
  return line;
}

}  // namespace

std::vector<Row> redaction() {
  std::printf("== redaction\n");
  std::fflush(stdout);
  const std::string clean = filled("");
  const std::string matches = with_matches();
  std::printf("  with matches -> %s\n", vostel_network::diagnostics::text(matches).c_str());

  benchmark::RegisterBenchmark(clean_name, [&](benchmark::State& loop) {
    for ([[maybe_unused]] auto _ : loop) {
      std::string out = vostel_network::diagnostics::text(clean);
      benchmark::DoNotOptimize(out);
    }
  })->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(matches_name, [&](benchmark::State& loop) {
    for ([[maybe_unused]] auto _ : loop) {
      std::string out = vostel_network::diagnostics::text(matches);
      benchmark::DoNotOptimize(out);
    }
  })->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark(copy_name, [&](benchmark::State& loop) {
    for ([[maybe_unused]] auto _ : loop) {
      std::string out = clean;
      benchmark::DoNotOptimize(out);
    }
  })->Unit(benchmark::kNanosecond);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::ClearRegisteredBenchmarks();
  std::printf("\n");

  if (!keeper.nanoseconds.contains(clean_name) || !keeper.nanoseconds.contains(matches_name) ||
      !keeper.nanoseconds.contains(copy_name)) {
    return {{"redaction (2,048 characters)", "not run", "", "", std::nullopt}};
  }
  const double copy = keeper.nanoseconds[copy_name] / 1000.0;
  const auto row = [&](const char* figure, const char* name) {
    const double value = keeper.nanoseconds[name] / 1000.0;
    return Row{figure, fixed(value, 2) + " us/line",
               fixed(copy, 3) + " us plain copy (" + fixed(value / copy, 0) + "x)", "", std::nullopt};
  };
  return {row("redaction, no match", clean_name), row("redaction, every pattern", matches_name)};
}

}  // namespace vostel_bench
