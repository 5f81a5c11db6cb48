#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vostel_recorder_core/launcher_client.hpp"
#include "vostel_recorder_core/recorder_options.hpp"

namespace vostel_recorder_core::mac_search {

// A search's answer: the launchers found, or why there are none.
using Outcome = std::variant<launcher::Search, std::string>;

// Carries exactly one outcome from the search thread to the recorder thread.
class Channel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) = default;
    Sender(const Sender&) = delete;
    ~Sender();
    void send(Outcome outcome);

   private:
    std::shared_ptr<Channel> channel_;
  };

  enum class Poll { waiting, ready, closed };
  // Never waits. `ready` moves the outcome out; `closed`: the sender went away without one.
  Poll poll(std::optional<Outcome>& outcome);

 private:
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  bool sender_gone_ = false;
};

struct Request {
  std::filesystem::path data_folder;
  std::optional<std::string> chosen;  // a selection: verify only this address
  bool explicit_search = false;
  bool connected = false;  // REAPER's script is connected: no need to browse unless asked
  launcher::Options options;
};

// Body of the thread "vostel-mac-discovery".
void run(Request request, Channel::Sender result);

// The wait before the next automatic search after `failures` failed searches in a row.
std::chrono::milliseconds backoff(std::uint32_t failures, const SearchSchedule& schedule);

}  // namespace vostel_recorder_core::mac_search
