#include "bench.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vostel/udp_socket.hpp"

namespace vostel_bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

FollowingRecorder::FollowingRecorder(const vostel::testing::ReaperPeer& peer,
                                     vostel_recorder_core::RecorderOptions options)
    : title_port_(free_udp_port()) {
  options.link.port = peer.port();
  options.launcher.browser = nullptr;  // no multicast DNS: there is no launcher to find here
  // Everything stays on loopback: the mixer search broadcasts on loopback's own network, and the
  // sample-control port is any free one, as several recorders run one after the other.
  options.mixer.port = mixer_.port();
  options.mixer.discovery_target = *vostel::net::Endpoint::ipv4("127.0.0.1", mixer_.port());
  options.mixer.interface_broadcasts = std::vector<std::string>{"127.255.255.255"};
  options.sample_port = 0;
  auto started = vostel_recorder_core::Divodovo::start(dir_ / "settings.json", title_port_, options);
  if (!started) throw std::runtime_error("the recorder did not start: " + started.error());
  recorder_.emplace(*started);
  const bool following = recorder_->api("enable", {{"enabled", true}}).has_value();
  const auto ready = [&] {
    using vostel::json::member;
    const vostel::json::Json s = state();
    const auto& usb = member(s, "usb");
    return member(s, "connected") == true && member(usb, "connected") == true && member(usb, "busy") == false;
  };
  if (!following || !eventually(ready, 8s, 5ms)) {
    close_and_wait();
    throw std::runtime_error("the recorder did not connect to the REAPER peer");
  }
}

FollowingRecorder::~FollowingRecorder() {
  close_and_wait();
}

vostel::json::Json FollowingRecorder::state() const {
  auto answer = recorder_->api("state", vostel::json::Json::object());
  if (!answer) throw std::runtime_error("state: " + answer.error());
  return std::move(*answer);
}

// The recorder thread is never joined; it must have ended before the process does, so that it is not torn
// down in the middle of a pass.
void FollowingRecorder::close_and_wait() {
  recorder_->close();
  if (!eventually([] { return vostel::testing::threads_named("vostel-recorder") == 0; }, 5s, 5ms)) {
    std::fprintf(stderr, "vostel_bench: the recorder thread did not end\n");
  }
}

std::uint16_t free_udp_port() {
  auto socket = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0));
  if (!socket) throw std::runtime_error("no free UDP port: " + socket.error());
  return socket->local_endpoint()->port();
}

double percentile_ms(std::vector<Clock::duration> values, double percent) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(values.size())));
  const auto chosen = values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  return std::chrono::duration<double, std::milli>(chosen).count();
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The direct children of every process, from /proc/<pid>/stat's fourth field.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent) parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  return found;
}

// Rss and Pss of one process in MB (the kernel's kB are KiB).
std::pair<double, double> rollup(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double rss = 0, pss = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("Rss:")) rss = std::stod(line.substr(4)) * 1024.0 / 1e6;
    if (line.starts_with("Pss:")) pss = std::stod(line.substr(4)) * 1024.0 / 1e6;
  }
  return {rss, pss};
}

void stop(const std::vector<pid_t>& tree) {
  kill(tree.front(), SIGTERM);
  const auto deadline = Clock::now() + 10s;
  int status = 0;
  while (waitpid(tree.front(), &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(tree.front(), SIGKILL);
      waitpid(tree.front(), &status, 0);
    }
    std::this_thread::sleep_for(5ms);
  }
  // WebKit's child processes end with their parent; any left over would weigh on the next start.
  for (std::size_t i = 1; i < tree.size(); ++i) {
    if (!eventually([&] { return kill(tree[i], 0) != 0; }, 5s, 10ms)) kill(tree[i], SIGKILL);
  }
}

}  // namespace vostel_bench
