// The running app's idle cost: CPU share and memory of the app and all its processes (WebKit's included) over
// one window, with its window shown and the page asking for the state every 300 ms, and started in background
// with its window hidden; each beside the minimal GTK + WebKitGTK program idling with its static page, all in
// turn under one private Xvfb.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

constexpr double shown_ratio_limit = 1.5;
constexpr double shown_share_limit = 2.0;       // percent of one core
constexpr double background_share_limit = 0.5;  // percent of one core
// Time for the start, the page load and the first polls to pass before the window opens.
constexpr auto settle = 5s;

// What the page will do once it stands: ask for the state every 300 ms, one request at a time.
constexpr std::string_view polling_script = R"((function () {
  var host = window.vostelHost, waiting = false;
  setInterval(function () {
    if (waiting) return;
    waiting = true;
    host.invoke('api', { path: 'state', body: {} }).then(
      function () { waiting = false; }, function () { waiting = false; });
  }, 300);
})();
)";

enum class Kind { app_shown, app_background, minimal };

struct Idle {
  double share_percent = 0;  // of one core
  double resident_mb = 0;
  double proportional_mb = 0;
};

// CPU time so far of each process of the tree, in clock ticks (utime + stime).
std::map<pid_t, long long> ticks(const std::vector<pid_t>& tree) {
  std::map<pid_t, long long> result;
  for (const pid_t pid : tree) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long long user = 0, system = 0;
    // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    if (fields >> user >> system) result[pid] = user + system;
  }
  return result;
}

Idle run_once(Kind kind, std::chrono::seconds window) {
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/idle";
  fs::create_directories(qa / "data");
  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "VOSTEL_RECORDER_DATA=" + (qa / "data").string(),
                                  "VOSTEL_SHOW_DATA=" + (home.path() / "setlist").string(),
                                  "KORVANE_NATIVE_DATA=" + (home.path() / "korvane").string()};
  std::vector<std::string> args;
  if (kind == Kind::minimal) {
    vostel::testing::write_file(qa / "script.js", "");
    args = {VOSTEL_MINIMAL_WEBVIEW_PATH, qa.string(), (qa / "script.js").string()};
  } else {
    args = {VOSTEL_APP_PATH};
  }
  if (kind == Kind::app_shown) {
    // The self-check mode runs the polling script after the load, as the page itself will poll.
    vostel::testing::write_file(qa / "script.js", polling_script);
    env.push_back("VOSTEL_QA_DIR=" + qa.string());
  }
  if (kind == Kind::app_background) env.push_back("VOSTEL_BACKGROUND=1");
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("VOSTEL_") && !entry.starts_with("KORVANE_")) {
      env.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const fs::path log = home.path() / "stderr.log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args.front());

  std::this_thread::sleep_for(settle);
  const auto first = ticks(descendants(pid));
  const auto begun = Clock::now();
  std::this_thread::sleep_for(window);
  const auto tree = descendants(pid);
  const auto last = ticks(tree);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  Idle idle;
  long long spent = 0;
  for (const auto& [process, now] : last) {
    const auto before = first.find(process);
    spent += now - (before != first.end() ? before->second : 0);
  }
  idle.share_percent =
      100.0 * static_cast<double>(spent) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  for (const pid_t process : tree) {
    const auto [rss, pss] = rollup(process);
    idle.resident_mb += rss;
    idle.proportional_mb += pss;
  }
  const bool alive = kill(pid, 0) == 0 && !first.empty();
  stop(tree);
  if (!alive) {
    throw std::runtime_error(args.front() + " ended during the idle window; it wrote: " +
                             vostel::testing::read_file(log).substr(0, 2000));
  }
  return idle;
}

std::string share(double percent) {
  return fixed(percent, 2) + "% of a core";
}

std::string memory(const Idle& idle) {
  return fixed(idle.resident_mb, 1) + " MB rss / " + fixed(idle.proportional_mb, 1) + " MB pss";
}

}  // namespace

std::vector<Row> app_idle(std::chrono::seconds window) {
  std::printf("== app idle: %lld s each after %lld s to settle, in turn under one private Xvfb\n",
              static_cast<long long>(window.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(settle).count()));
  std::fflush(stdout);
  vostel::testing::Xvfb xvfb;
  if (!xvfb.ready()) throw std::runtime_error("Xvfb did not start");
  const Idle minimal = run_once(Kind::minimal, window);
  const Idle shown = run_once(Kind::app_shown, window);
  const Idle background = run_once(Kind::app_background, window);
  std::printf("  app, window shown, page polling: %s, %s\n", share(shown.share_percent).c_str(),
              memory(shown).c_str());
  std::printf("  app, background, window hidden:  %s, %s\n", share(background.share_percent).c_str(),
              memory(background).c_str());
  std::printf("  minimal webview, static page:    %s, %s\n\n", share(minimal.share_percent).c_str(),
              memory(minimal).c_str());

  const std::string reference = share(minimal.share_percent) + " minimal webview";
  // Below a hundredth of a percent the ratio says nothing; the share limit still holds.
  const double ratio = minimal.share_percent > 0.01 ? shown.share_percent / minimal.share_percent : 0;
  return {
      {"app idle CPU, window shown", share(shown.share_percent),
       reference + (ratio > 0 ? " (" + fixed(ratio, 2) + "x)" : ""),
       "<= " + fixed(shown_ratio_limit, 1) + "x reference, < " + fixed(shown_share_limit, 1) + "%",
       ratio <= shown_ratio_limit && shown.share_percent < shown_share_limit},
      {"app idle CPU, background", share(background.share_percent), reference,
       "< " + fixed(background_share_limit, 1) + "%", background.share_percent < background_share_limit},
      {"app idle memory, window shown", memory(shown), memory(minimal) + " minimal webview", "",
       std::nullopt},
      {"app idle memory, background", memory(background), memory(minimal) + " minimal webview", "",
       std::nullopt},
  };
}

}  // namespace vostel_bench
