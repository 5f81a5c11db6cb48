// The running app's idle cost: CPU share, memory and wakeups of the app and all its processes (WebKit's
// included), with its window shown (the page polls the state every 300 ms) and started in background; beside
// a fair polling reference (the minimal GTK + WebKitGTK program whose page asks a native handler for the
// app's real state answer every 300 ms and writes only changed text into its nodes) and the same program
// with a static page. The cases take turns under one private Xvfb, each after 15 s to settle.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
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

constexpr double shown_ratio_limit = 1.2;        // of the fair reference's CPU share
constexpr double background_share_limit = 0.5;   // percent of one core
constexpr double background_ratio_limit = 0.35;  // of the fair reference's CPU share
constexpr double own_wakeups_limit = 10;         // per second, the app's own threads in background
constexpr auto settle = 15s;
constexpr int rounds = 2;

// The fair reference's page: about twenty nodes, the state asked for every 300 ms (one request at a time),
// and only text that changed written.
constexpr std::string_view polling_page = R"((function () {
  var host = window.vostelHost, waiting = false, nodes = [], main = document.querySelector('main');
  for (var i = 0; i < 20; i++) nodes.push(main.appendChild(document.createElement('p')));
  function texts(state) {
    var out = [];
    Object.keys(state).forEach(function (key) {
      var value = state[key];
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        out.push(key + ': ' + Object.keys(value).length);
      } else {
        out.push(key + ': ' + JSON.stringify(value));
      }
    });
    while (out.length < nodes.length) out.push('');
    return out;
  }
  setInterval(function () {
    if (waiting) return;
    waiting = true;
    host.invoke('api', { path: 'state', body: {} }).then(function (state) {
      waiting = false;
      var t = texts(state);
      for (var i = 0; i < nodes.length; i++) if (nodes[i].textContent !== t[i]) nodes[i].textContent = t[i];
    }, function () { waiting = false; });
  }, 300);
})();
)";

enum class Kind { app_shown, app_background, fair_reference, static_page };
constexpr Kind kinds[] = {Kind::app_shown, Kind::app_background, Kind::fair_reference, Kind::static_page};

const char* label(Kind kind) {
  switch (kind) {
    case Kind::app_shown:
      return "app, window shown";
    case Kind::app_background:
      return "app, background";
    case Kind::fair_reference:
      return "fair reference, polling page";
    case Kind::static_page:
      return "minimal program, static page";
  }
  return "";
}

struct Idle {
  double share_percent = 0;  // of one core
  double resident_mb = 0;
  double proportional_mb = 0;
  double voluntary = 0;  // context switches per second, every thread of every process
  double involuntary = 0;
  std::map<std::string, double> own;  // the app's own threads, by name: wakeups per second
  double main = 0;                    // the app's main thread, per second

  void add(const Idle& other) {
    share_percent += other.share_percent;
    resident_mb += other.resident_mb;
    proportional_mb += other.proportional_mb;
    voluntary += other.voluntary;
    involuntary += other.involuntary;
    main += other.main;
    for (const auto& [name, rate] : other.own) own[name] += rate;
  }
  void divide(double count) {
    share_percent /= count;
    resident_mb /= count;
    proportional_mb /= count;
    voluntary /= count;
    involuntary /= count;
    main /= count;
    for (auto& [name, rate] : own) rate /= count;
  }
  double wakeups() const { return voluntary + involuntary; }
  double own_total() const {
    double total = 0;
    for (const auto& [name, rate] : own) total += rate;
    return total;
  }
};

struct Switches {
  long long voluntary = 0;
  long long involuntary = 0;
};

// Names the app gives its own threads.
bool own_thread(std::string_view name) {
  return name.starts_with("vostel-") || name.starts_with("recorder-") || name.starts_with("divodovo-");
}

// At one moment: the CPU ticks (utime + stime) of each process, and the context switches of each thread
// with its name.
struct Snapshot {
  std::map<pid_t, long long> ticks;
  std::map<std::pair<pid_t, pid_t>, std::pair<std::string, Switches>> threads;

  static Snapshot take(const std::vector<pid_t>& tree) {
    Snapshot snapshot;
    for (const pid_t pid : tree) {
      const fs::path process = "/proc/" + std::to_string(pid);
      std::ifstream file(process / "stat");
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
      if (fields >> user >> system) snapshot.ticks[pid] = user + system;
      std::error_code missing;
      for (const auto& task : fs::directory_iterator(process / "task", missing)) {
        std::ifstream status(task.path() / "status");
        std::string name;
        Switches counted;
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
          if (line.starts_with("voluntary_ctxt_switches:")) counted.voluntary = std::stoll(line.substr(24));
          if (line.starts_with("nonvoluntary_ctxt_switches:"))
            counted.involuntary = std::stoll(line.substr(27));
        }
        snapshot.threads[{pid, std::stoi(task.path().filename())}] = {name, counted};
      }
    }
    return snapshot;
  }
};

Idle run_once(Kind kind, std::chrono::seconds window, const fs::path& answer) {
  vostel::testing::TempDir home;
  const fs::path qa = home.path() / "Documents/VOSTEL-build/qa/idle";
  fs::create_directories(qa / "data");
  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "VOSTEL_RECORDER_DATA=" + (qa / "data").string(),
                                  "VOSTEL_SHOW_DATA=" + (home.path() / "setlist").string(),
                                  "KORVANE_NATIVE_DATA=" + (home.path() / "korvane").string()};
  std::vector<std::string> args;
  if (kind == Kind::static_page) {
    vostel::testing::write_file(qa / "script.js", "");
    args = {VOSTEL_MINIMAL_WEBVIEW_PATH, qa.string(), (qa / "script.js").string()};
  } else if (kind == Kind::fair_reference) {
    vostel::testing::write_file(qa / "script.js", polling_page);
    args = {VOSTEL_MINIMAL_WEBVIEW_PATH, qa.string(), (qa / "script.js").string(), answer.string()};
  } else {
    // The page polls by itself; nothing is added to it.
    args = {VOSTEL_APP_PATH};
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
  const auto first = Snapshot::take(descendants(pid));
  const auto begun = Clock::now();
  std::this_thread::sleep_for(window);
  const auto tree = descendants(pid);
  const auto last = Snapshot::take(tree);
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  Idle idle;
  long long spent = 0;
  for (const auto& [process, now] : last.ticks) {
    const auto before = first.ticks.find(process);
    spent += now - (before != first.ticks.end() ? before->second : 0);
  }
  idle.share_percent =
      100.0 * static_cast<double>(spent) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  for (const auto& [task, named] : last.threads) {
    const auto& [name, now] = named;
    const auto before = first.threads.find(task);
    const Switches then = before != first.threads.end() ? before->second.second : Switches{};
    const double voluntary = static_cast<double>(now.voluntary - then.voluntary) / seconds;
    const double involuntary = static_cast<double>(now.involuntary - then.involuntary) / seconds;
    idle.voluntary += voluntary;
    idle.involuntary += involuntary;
    if (kind != Kind::fair_reference && kind != Kind::static_page && task.first == pid) {
      // The process's name, cut to 15 bytes, is also "vostel-recorder": the main thread (GTK's loop) is
      // told apart by its id, and threads that never named themselves count with the recorder thread.
      if (task.second == pid) {
        idle.main += voluntary + involuntary;
      } else if (own_thread(name)) {
        idle.own[name == "vostel-recorder" ? name + " (+ unnamed)" : name] += voluntary + involuntary;
      }
    }
  }
  for (const pid_t process : tree) {
    const auto [rss, pss] = rollup(process);
    idle.resident_mb += rss;
    idle.proportional_mb += pss;
  }
  const bool alive = kill(pid, 0) == 0 && !first.ticks.empty();
  stop(tree);
  if (!alive) {
    throw std::runtime_error(args.front() + " ended during the idle window; it wrote: " +
                             vostel::testing::read_file(log).substr(0, 2000));
  }
  return idle;
}

std::string ratio(double value, double reference) {
  // Below a hundredth the ratio says nothing.
  return reference > 0.01 ? " (" + fixed(value / reference, 2) + "x)" : "";
}

std::string share(double percent) {
  return fixed(percent, 2) + "% of a core";
}

std::string memory(const Idle& idle) {
  return fixed(idle.resident_mb, 1) + " MB rss / " + fixed(idle.proportional_mb, 1) + " MB pss";
}

std::string wakeups(const Idle& idle) {
  return fixed(idle.voluntary, 1) + " + " + fixed(idle.involuntary, 1) + " /s";
}

// The app's real answer to the page's state request, from a recorder following a REAPER peer with a
// connected mixer.
std::string state_answer() {
  vostel::testing::ReaperPeer peer;
  FollowingRecorder recorder(peer);
  return recorder.state().dump();
}

}  // namespace

std::vector<Row> app_idle(std::chrono::seconds window) {
  const auto each = std::max<std::chrono::seconds>(1s, window / rounds);
  std::printf(
      "== app idle: %d rounds of the four cases in turn, %lld s each after %lld s to settle, under one "
      "private Xvfb\n",
      rounds, static_cast<long long>(each.count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(settle).count()));
  std::fflush(stdout);
  vostel::testing::TempDir answer_folder;
  const fs::path answer = answer_folder / "state.json";
  const std::string state = state_answer();
  vostel::testing::write_file(answer, state);
  std::printf("  the fair reference answers with the app's state: %zu bytes\n", state.size());
  vostel::testing::Xvfb xvfb;
  if (!xvfb.ready()) throw std::runtime_error("Xvfb did not start");
  std::map<Kind, Idle> sums;
  for (int round = 0; round < rounds; ++round) {
    // Each round in another order, so that no case always follows the same one.
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      const Kind kind = kinds[(i + static_cast<std::size_t>(round)) % std::size(kinds)];
      sums[kind].add(run_once(kind, each, answer));
    }
  }
  for (auto& [kind, idle] : sums) idle.divide(rounds);
  const Idle& fair = sums[Kind::fair_reference];
  for (const Kind kind : kinds) {
    const Idle& idle = sums[kind];
    std::printf("  %-30s %s%s, %s%s, wakeups %s%s\n", label(kind), share(idle.share_percent).c_str(),
                ratio(idle.share_percent, fair.share_percent).c_str(), memory(idle).c_str(),
                ratio(idle.resident_mb, fair.resident_mb).c_str(), wakeups(idle).c_str(),
                ratio(idle.wakeups(), fair.wakeups()).c_str());
  }
  for (const Kind kind : {Kind::app_shown, Kind::app_background}) {
    std::printf("  own threads, %s: %s /s in total; main thread %s /s\n", label(kind),
                fixed(sums[kind].own_total(), 1).c_str(), fixed(sums[kind].main, 1).c_str());
    for (const auto& [name, rate] : sums[kind].own)
      std::printf("    %-28s %s /s\n", name.c_str(), fixed(rate, 1).c_str());
  }
  std::printf("\n");

  const Idle& shown = sums[Kind::app_shown];
  const Idle& background = sums[Kind::app_background];
  const Idle& still = sums[Kind::static_page];
  const std::string reference = share(fair.share_percent) + " fair reference";
  const double shown_ratio = fair.share_percent > 0.01 ? shown.share_percent / fair.share_percent : 0;
  const double background_ratio =
      fair.share_percent > 0.01 ? background.share_percent / fair.share_percent : 0;
  return {
      {"app idle CPU, window shown",
       share(shown.share_percent) + ratio(shown.share_percent, fair.share_percent), reference,
       "<= " + fixed(shown_ratio_limit, 2) + "x reference", shown_ratio <= shown_ratio_limit},
      {"app idle CPU, background",
       share(background.share_percent) + ratio(background.share_percent, fair.share_percent), reference,
       "< " + fixed(background_share_limit, 1) + "%, <= " + fixed(background_ratio_limit, 2) + "x reference",
       background.share_percent < background_share_limit && background_ratio <= background_ratio_limit},
      {"static page CPU", share(still.share_percent) + ratio(still.share_percent, fair.share_percent),
       reference, "", std::nullopt},
      {"app idle memory, window shown", memory(shown) + ratio(shown.resident_mb, fair.resident_mb),
       memory(fair) + " fair reference", "", std::nullopt},
      {"app idle memory, background", memory(background) + ratio(background.resident_mb, fair.resident_mb),
       memory(fair) + " fair reference", "", std::nullopt},
      {"app idle wakeups, window shown", wakeups(shown) + ratio(shown.wakeups(), fair.wakeups()),
       wakeups(fair) + " fair reference", "", std::nullopt},
      {"app idle wakeups, background", wakeups(background) + ratio(background.wakeups(), fair.wakeups()),
       wakeups(fair) + " fair reference", "", std::nullopt},
      {"app's own threads' wakeups, background", fixed(background.own_total(), 1) + " /s", "",
       "<= " + fixed(own_wakeups_limit, 0) + " /s", background.own_total() <= own_wakeups_limit},
  };
}

}  // namespace vostel_bench
