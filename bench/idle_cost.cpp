// What a recorder costs while the band is between songs: the recorder thread's CPU time and the process's
// resident memory, beside a thread that does nothing but sleep the same 20 ms in a loop.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench.hpp"
#include "vostel/thread_name.hpp"

namespace vostel_bench {
namespace {

using namespace std::chrono_literals;

constexpr double cpu_limit_percent = 1.0;
constexpr double memory_limit_mb = 30.0;

// utime + stime of a task, in clock ticks.
long cpu_ticks(const std::filesystem::path& task) {
  std::ifstream file(task / "stat");
  std::string stat;
  std::getline(file, stat);
  // The name in parentheses may hold spaces; the fields after it never do. They start at field 3.
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) throw std::runtime_error("unreadable " + (task / "stat").string());
  std::istringstream fields(stat.substr(after_name + 1));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14 || number == 15) ticks += std::stol(field);
  }
  return ticks;
}

double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6)) * 1024.0 / 1e6;  // the kernel's kB are KiB
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

struct Cost {
  double cpu_seconds_per_minute = 0;
  double core_percent = 0;
  double resident_mb = 0;
};

Cost watch(std::string_view thread, std::chrono::seconds window) {
  std::vector<std::filesystem::path> tasks;
  // A new thread names itself a moment after it starts.
  if (!eventually([&] { return !(tasks = vostel::testing::thread_tasks(thread)).empty(); }, 5s)) {
    throw std::runtime_error("no thread named " + std::string(thread));
  }
  const auto& task = tasks.front();
  const long before = cpu_ticks(task);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const long after = cpu_ticks(task);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {cpu / elapsed * 60.0, cpu / elapsed * 100.0, resident_mb()};
}

Cost bare_sleeper(std::chrono::seconds window) {
  std::jthread sleeper([](const std::stop_token& stopping) {
    vostel::set_thread_name("bench-sleeper");
    while (!stopping.stop_requested()) std::this_thread::sleep_for(20ms);
  });
  return watch("bench-sleeper", window);
}

std::string per_minute(const Cost& cost) {
  return fixed(cost.cpu_seconds_per_minute, 3) + " s/min (" + fixed(cost.core_percent, 2) + "%)";
}

}  // namespace

std::vector<Row> idle_cost(std::chrono::seconds window) {
  std::printf("== idle cost: two windows of %lld s\n", static_cast<long long>(window.count()));
  std::fflush(stdout);
  // The peer is up in both windows, so that the memory difference is the recorder's alone.
  vostel::testing::ReaperPeer peer;
  const Cost bare = bare_sleeper(window);
  Cost recorder;
  {
    FollowingRecorder following(peer);
    recorder = watch("vostel-recorder", window);
  }
  std::printf("  recorder thread, following, connected: CPU %s, resident %s MB\n",
              per_minute(recorder).c_str(), fixed(recorder.resident_mb, 1).c_str());
  std::printf("  bare 20 ms sleeper thread:             CPU %s, resident %s MB\n\n", per_minute(bare).c_str(),
              fixed(bare.resident_mb, 1).c_str());
  return {
      {"idle CPU, recorder thread", per_minute(recorder), per_minute(bare) + " bare sleeper",
       "< " + fixed(cpu_limit_percent, 0) + "% of a core", recorder.core_percent < cpu_limit_percent},
      {"idle resident memory", fixed(recorder.resident_mb, 1) + " MB",
       fixed(bare.resident_mb, 1) + " MB with bare sleeper", "< " + fixed(memory_limit_mb, 0) + " MB",
       recorder.resident_mb < memory_limit_mb},
  };
}

}  // namespace vostel_bench
