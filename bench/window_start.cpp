// The window's start: from spawning the process to the page's first paint (a double requestAnimationFrame the
// page reports through window.vostelHost.invoke), and the memory of the process and WebKit's child processes
// after the load; the app beside the minimal GTK + WebKitGTK program, started in turn under one private Xvfb.
// Also the first show of a background start (a second start asks for the window), against a normal start.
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
// A background start builds its web view only when the window is first shown; that show may cost a little
// more than a normal start's first paint, not much.
constexpr double shown_limit = 1.2;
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

pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env, const fs::path& log) {
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("VOSTEL_")) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args.front());
  return pid;
}

enum class Kind { app, minimal, app_shown_after_background };

// From the start (for a background start: from the second start that shows its window) to the first paint.
Start start_once(Kind kind) {
  vostel::testing::TempDir home;
  // The app reports through its self-check mode, which wants its folder below HOME with the data folder in
  // it.
  const fs::path folder =
      kind != Kind::minimal ? home.path() / "Documents/VOSTEL-build/qa/bench" : home.path() / "out";
  fs::create_directories(folder / "data");
  vostel::testing::write_file(folder / "script.js", paint_script);

  const std::vector<std::string> env = {"HOME=" + home.path().string(), "VOSTEL_QA_DIR=" + folder.string(),
                                        "VOSTEL_RECORDER_DATA=" + (folder / "data").string()};
  std::vector<std::string> args = {kind == Kind::minimal ? VOSTEL_MINIMAL_WEBVIEW_PATH : VOSTEL_APP_PATH};
  if (kind == Kind::minimal) {
    args.push_back(folder.string());
    args.push_back((folder / "script.js").string());
  }
  const fs::path log = home.path() / "stderr.log";
  auto begun = Clock::now();
  pid_t pid = -1;
  if (kind == Kind::app_shown_after_background) {
    auto background = env;
    background.push_back("VOSTEL_BACKGROUND=1");
    pid = spawn(args, background, log);
    // Running once its endpoint is out; then settled, as a background start waits for its window.
    if (!eventually([&] { return fs::exists(folder / "data/companion.json"); }, 60s, 1ms)) {
      stop(descendants(pid));
      throw std::runtime_error("the background start did not come up; it wrote: " +
                               vostel::testing::read_file(log).substr(0, 2000));
    }
    std::this_thread::sleep_for(settle);
    begun = Clock::now();
    const pid_t second = spawn(args, env, home.path() / "second.log");
    (void)waitpid(second, nullptr, 0);
  } else {
    pid = spawn(args, env, log);
  }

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
  (void)start_once(Kind::app);
  (void)start_once(Kind::minimal);
  std::vector<Start> app, minimal, shown;
  // Alternating, so that a slow moment of the machine falls on all three.
  for (int i = 0; i < starts; ++i) {
    app.push_back(start_once(Kind::app));
    minimal.push_back(start_once(Kind::minimal));
    shown.push_back(start_once(Kind::app_shown_after_background));
  }
  const Figures a = medians(app), m = medians(minimal), b = medians(shown);
  std::printf("  app:             first paint %s ms, resident %s MB, proportional %s MB (medians)\n",
              fixed(a.paint_ms, 0).c_str(), fixed(a.resident_mb, 1).c_str(),
              fixed(a.proportional_mb, 1).c_str());
  std::printf("  background, then shown: first paint %s ms after the second start (median)\n",
              fixed(b.paint_ms, 0).c_str());
  std::printf("  minimal webview: first paint %s ms, resident %s MB, proportional %s MB (medians)\n\n",
              fixed(m.paint_ms, 0).c_str(), fixed(m.resident_mb, 1).c_str(),
              fixed(m.proportional_mb, 1).c_str());
  const std::string paint_target = "<= " + fixed(paint_limit, 2) + "x reference";
  const std::string memory_target = "<= " + fixed(memory_limit, 2) + "x reference";
  return {
      {"window start to first paint", fixed(a.paint_ms, 0) + " ms",
       fixed(m.paint_ms, 0) + " ms minimal webview (" + ratio(a.paint_ms, m.paint_ms) + ")", paint_target,
       a.paint_ms <= paint_limit * m.paint_ms},
      {"first show after a background start", fixed(b.paint_ms, 0) + " ms",
       fixed(a.paint_ms, 0) + " ms normal start (" + ratio(b.paint_ms, a.paint_ms) + ")",
       "<= " + fixed(shown_limit, 2) + "x normal start", b.paint_ms <= shown_limit * a.paint_ms},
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
