// How long a song choice takes to reach REAPER: from the title datagram leaving the setlist app to the
// "song_start" request arriving at the web remote, beside the least that path can cost.
#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench.hpp"
#include "vostel/lock.hpp"
#include "vostel/udp_socket.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/settings.hpp"
#include "vostel_testing/setlist_sender.hpp"

namespace vostel_bench {
namespace {

using namespace std::chrono_literals;
using vostel::json::Json;
using vostel::json::member;
using vostel::testing::ReaperPeer;
using vostel::testing::SetlistSender;

constexpr int choices = 200;
constexpr double p99_margin_ms = 5.0;

struct Spread {
  double p50_ms = 0;
  double p99_ms = 0;
};

// When each command reached the peer, stamped in its hook as it arrived.
class Arrivals {
 public:
  void watch(ReaperPeer& peer) {
    peer.on_command([this](const ReaperPeer::Request&) {
      const auto now = Clock::now();
      auto held = vostel::lock(mutex_);
      times_.push_back(now);
    });
  }

  Spread since(const std::vector<Clock::time_point>& sent) const {
    auto held = vostel::lock(mutex_);
    if (times_.size() != sent.size()) throw std::runtime_error("commands and datagrams do not pair up");
    std::vector<Clock::duration> latencies;
    for (std::size_t i = 0; i < sent.size(); ++i) latencies.push_back(times_[i] - sent[i]);
    return {percentile_ms(latencies, 50), percentile_ms(latencies, 99)};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

Spread recorder_round_trips(std::chrono::milliseconds pass_sleep) {
  Arrivals arrivals;  // outlives the peer that calls it
  ReaperPeer peer;
  arrivals.watch(peer);
  FollowingRecorder following(peer);
  SetlistSender setlist;
  // The first datagram of a session only opens it; every later event of it within 4 s is a new choice.
  setlist.choose("bench", 1, "Inzet", following.title_port());
  if (!setlist.acknowledgement(2s)) throw std::runtime_error("no acknowledgement for the opening datagram");

  // Real choices land anywhere in the recorder's pass, not just after it noticed the last confirmation.
  std::mt19937 random(1968);
  std::uniform_int_distribution<long> pause_us(0, std::chrono::microseconds(pass_sleep).count());
  std::vector<Clock::time_point> sent;
  for (int choice = 1; choice <= choices; ++choice) {
    const auto datagram = SetlistSender::datagram(
        SetlistSender::song_json("bench", static_cast<std::uint64_t>(choice) + 1,
                                 "Nummer " + std::to_string(choice), static_cast<std::uint32_t>(choice)));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    sent.push_back(Clock::now());
    setlist.send(datagram, following.title_port());
    const bool confirmed =
        setlist.acknowledgement(2s) && peer.wait_for_commands(static_cast<std::size_t>(choice), 2s) &&
        eventually(
            [&] {
              const Json state = following.state();
              return member(state, "busy") == false && member(member(state, "remote"), "seq") == choice;
            },
            2s);
    if (!confirmed) {
      throw std::runtime_error("choice " + std::to_string(choice) +
                               " was not confirmed: " + following.state().dump());
    }
  }
  for (const auto& command : peer.requests(ReaperPeer::RequestKind::cmd)) {
    if (!command.record || member(*command.record, "action") != "song_start") {
      throw std::runtime_error("a command other than song_start reached the peer: " + command.path);
    }
  }
  return arrivals.since(sent);
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// The least the path can cost: a plain loop that blocks on the datagram and makes one GET for it.
Spread bare_round_trips() {
  Arrivals arrivals;
  ReaperPeer peer;
  arrivals.watch(peer);
  auto socket = vostel::net::UdpSocket::bind(*vostel::net::Endpoint::ipv4("127.0.0.1", 0));
  if (!socket) throw std::runtime_error("bare loop: " + socket.error());
  // Short waits, so that the loop notices the end.
  (void)socket->set_receive_timeout(100ms);
  const std::uint16_t port = socket->local_endpoint()->port();
  const Json record = {{"action", "song_start"}, {"title", "Zoutelande"}, {"index", 1}, {"duration_s", 180}};
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/_/" +
                          vostel_recorder_core::reaper::command_path(record);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Declared after everything it uses: it is stopped and joined first, also when a round throws.
  std::jthread loop([&](const std::stop_token& stopping) {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Nothing from the environment may send this anywhere but loopback.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 800L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    std::array<char, 2049> buffer{};
    while (!stopping.stop_requested()) {
      if (socket->receive(buffer)) curl_easy_perform(curl.get());
    }
  });

  SetlistSender setlist;
  const auto datagram = SetlistSender::datagram(SetlistSender::song_json("bare", 1, "Zoutelande"));
  std::vector<Clock::time_point> sent;
  bool arrived = true;
  for (int round = 1; round <= choices && arrived; ++round) {
    sent.push_back(Clock::now());
    setlist.send(datagram, port);
    arrived = peer.wait_for_commands(static_cast<std::size_t>(round), 2s);
  }
  loop.request_stop();
  loop.join();
  if (!arrived) throw std::runtime_error("bare loop: a GET did not reach the peer");
  return arrivals.since(sent);
}

// The settings are saved, with a full flush, before every command goes out.
Spread settings_saves() {
  vostel::testing::TempDir dir;
  vostel_recorder_core::Settings settings{"127.0.0.1", vostel::uuid::new_v4().value_or("bench"), 1};
  std::vector<Clock::duration> saves;
  for (int save = 0; save < choices; ++save) {
    ++settings.next_seq;
    const auto start = Clock::now();
    if (auto saved = vostel_recorder_core::atomic(dir / "settings.json", settings); !saved) {
      throw std::runtime_error("settings save: " + saved.error());
    }
    saves.push_back(Clock::now() - start);
  }
  return {percentile_ms(saves, 50), percentile_ms(saves, 99)};
}

std::string spread(const Spread& s) {
  return "p50 " + fixed(s.p50_ms, 2) + " ms, p99 " + fixed(s.p99_ms, 2) + " ms";
}

}  // namespace

std::vector<Row> song_to_reaper() {
  std::printf("== song choice to REAPER: %d choices\n", choices);
  std::fflush(stdout);
  const auto pass_sleep = vostel_recorder_core::LinkSettings{}.pass_sleep;
  const Spread saves = settings_saves();
  // A choice is acted on at once: what it costs beyond the save before the command is the target's margin.
  const double limit_ms = saves.p99_ms + p99_margin_ms;
  const Spread bare = bare_round_trips();
  const Spread recorder = recorder_round_trips(pass_sleep);

  std::printf("  recorder, datagram -> song_start:   %s\n", spread(recorder).c_str());
  std::printf("  bare UDP-in/HTTP-out on loopback:   %s\n", spread(bare).c_str());
  std::printf("  settings save alone:                %s\n\n", spread(saves).c_str());
  return {
      {"song choice -> REAPER p50", fixed(recorder.p50_ms, 2) + " ms",
       "bare UDP->HTTP " + fixed(bare.p50_ms, 2) + " ms; save " + fixed(saves.p50_ms, 2) + " ms", "",
       std::nullopt},
      {"song choice -> REAPER p99", fixed(recorder.p99_ms, 2) + " ms",
       "bare " + fixed(bare.p99_ms, 2) + " ms; save " + fixed(saves.p99_ms, 2) + " ms",
       "<= save p99 + " + fixed(p99_margin_ms, 0) + " = " + fixed(limit_ms, 2) + " ms",
       recorder.p99_ms <= limit_ms},
  };
}

}  // namespace vostel_bench
