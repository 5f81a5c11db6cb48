// The window's start: from spawning the process to the page's first paint (a double requestAnimationFrame the
// page reports through window.vostelHost.invoke), and the memory of the process and WebKit's child processes
// after the load; the app beside the minimal GTK + WebKitGTK program, started in turn under one private Xvfb.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace vostel_bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int starts = 5;
constexpr double paint_limit = 1.15;
constexpr double memory_limit = 1.1;
// Time for the processes to settle after the paint before their memory is read.
constexpr auto settle = 1s;

// Evaluated after the load by both programs; qa_report is the app's self-check command.
constexpr std::string_view paint_script = R"((function () {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      window.vostelHost.invoke('qa_report', { result: { painted: true } });
    });
  });
})();
)";

struct Start {
  Clock::duration paint{};
  double resident_mb = 0;
  double proportional_mb = 0;
};

Start start_once(const std::vector<std::string>& program, bool app_layout) {
  vostel::testing::TempDir home;
  // The app reports through its self-check mode, which wants its folder below HOME with the data folder in
  // it.
  const fs::path folder = app_layout ? home.path() / "Documents/VOSTEL-build/qa/bench" : home.path() / "out";
  fs::create_directories(folder / "data");
  vostel::testing::write_file(folder / "script.js", paint_script);

  std::vector<std::string> env = {"HOME=" + home.path().string(), "VOSTEL_QA_DIR=" + folder.string(),
                                  "VOSTEL_RECORDER_DATA=" + (folder / "data").string()};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("VOSTEL_")) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = program;
  if (!app_layout) {
    args.push_back(folder.string());
    args.push_back((folder / "script.js").string());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const fs::path log = home.path() / "stderr.log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const auto begun = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args.front());

  Start start;
  const bool painted = eventually([&] { return fs::exists(folder / "result.json"); }, 60s, 1ms);
  start.paint = Clock::now() - begun;
  if (painted) {
    std::this_thread::sleep_for(settle);
    for (const pid_t process : descendants(pid)) {
      const auto [rss, pss] = rollup(process);
      start.resident_mb += rss;
      start.proportional_mb += pss;
    }
  }
  stop(descendants(pid));
  if (!painted) {
    const std::string said = vostel::testing::read_file(log);
    throw std::runtime_error(args.front() +
                             " did not report its first paint; it wrote: " + said.substr(0, 2000));
  }
  return start;
}

template <class T>
T median(std::vector<T> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Figures {
  double paint_ms = 0;
  double resident_mb = 0;
  double proportional_mb = 0;
};

Figures medians(const std::vector<Start>& runs) {
  std::vector<Clock::duration> paints;
  std::vector<double> rss, pss;
  for (const auto& run : runs) {
    paints.push_back(run.paint);
    rss.push_back(run.resident_mb);
    pss.push_back(run.proportional_mb);
  }
  return {std::chrono::duration<double, std::milli>(median(paints)).count(), median(rss), median(pss)};
}

std::string ratio(double value, double reference) {
  return fixed(value / reference, 2) + "x";
}

}  // namespace

std::vector<Row> window_start() {
  std::printf("== window start: %d starts each after one unmeasured, alternating, under one private Xvfb\n",
              starts);
  std::fflush(stdout);
  vostel::testing::Xvfb xvfb;
  if (!xvfb.ready()) throw std::runtime_error("Xvfb did not start");
  // One start of each first, unmeasured: the first start reads the libraries from disk, and only one of the
  // two would pay for that.
  (void)start_once({VOSTEL_APP_PATH}, true);
  (void)start_once({VOSTEL_MINIMAL_WEBVIEW_PATH}, false);
  std::vector<Start> app, minimal;
  // Alternating, so that a slow moment of the machine falls on both.
  for (int i = 0; i < starts; ++i) {
    app.push_back(start_once({VOSTEL_APP_PATH}, true));
    minimal.push_back(start_once({VOSTEL_MINIMAL_WEBVIEW_PATH}, false));
  }
  const Figures a = medians(app), m = medians(minimal);
  std::printf("  app:             first paint %s ms, resident %s MB, proportional %s MB (medians)\n",
              fixed(a.paint_ms, 0).c_str(), fixed(a.resident_mb, 1).c_str(),
              fixed(a.proportional_mb, 1).c_str());
  std::printf("  minimal webview: first paint %s ms, resident %s MB, proportional %s MB (medians)\n\n",
              fixed(m.paint_ms, 0).c_str(), fixed(m.resident_mb, 1).c_str(),
              fixed(m.proportional_mb, 1).c_str());
  const std::string paint_target = "<= " + fixed(paint_limit, 2) + "x reference";
  const std::string memory_target = "<= " + fixed(memory_limit, 2) + "x reference";
  return {
      {"window start to first paint", fixed(a.paint_ms, 0) + " ms",
       fixed(m.paint_ms, 0) + " ms minimal webview (" + ratio(a.paint_ms, m.paint_ms) + ")", paint_target,
       a.paint_ms <= paint_limit * m.paint_ms},
      {"window resident memory", fixed(a.resident_mb, 1) + " MB",
       fixed(m.resident_mb, 1) + " MB minimal webview (" + ratio(a.resident_mb, m.resident_mb) + ")",
       memory_target, a.resident_mb <= memory_limit * m.resident_mb},
      {"window proportional memory", fixed(a.proportional_mb, 1) + " MB",
       fixed(m.proportional_mb, 1) + " MB minimal webview (" + ratio(a.proportional_mb, m.proportional_mb) +
           ")",
       memory_target, a.proportional_mb <= memory_limit * m.proportional_mb},
  };
}

}  // namespace vostel_bench
