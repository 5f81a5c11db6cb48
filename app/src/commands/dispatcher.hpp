#pragma once

#include <functional>
#include <optional>
#include <string>

#include "commands/job_pool.hpp"
#include "shell/shell.hpp"

namespace vostel_recorder_app_lib::commands {

using shell::Json;
using vostel::Result;

// The bodies behind the page commands. A body that is not there yet leaves its command untaken, so the shell
// answers it with its not-found error.
struct Bodies {
  std::function<Result<Json>(const std::string& path, Json body)> api;
  std::function<Result<Json>(Json input)> support_api;
  std::function<Result<Json>(bool force)> app_update_check;
  std::function<Result<Json>(Json confirmed_release, bool confirmed)> app_update_download;
  std::function<Result<Json>()> app_update_open;
  std::function<Result<Json>()> app_update_info;
  std::function<Result<Json>(Json result)> qa_report;
  std::function<Result<Json>(const std::string& window, const std::string& action)> qa_window;
};

// The texts a job command answers when its job ends without a result.
inline constexpr std::string_view api_lost = "Divodovo-aanvraag afgebroken";
inline constexpr std::string_view support_lost = "Diagnose afgebroken";
inline constexpr std::string_view check_lost = "Updatecontrole afgebroken";
inline constexpr std::string_view download_lost = "Download afgebroken";

// The command handler: takes the eight page commands, runs the immediate ones at once on the calling (main)
// thread and hands the job commands to the pool: the recorder requests to its quick lane, everything that
// may wait on the network (a support call, the update commands, "enable") to its slow lane.
class Dispatcher {
 public:
  Dispatcher(Bodies bodies, JobPool& pool) : bodies_(std::move(bodies)), pool_(pool) {}
  bool operator()(shell::Call& call);

 private:
  void job(shell::Call& call, std::string_view lost_text, std::function<Result<Json>()> body,
           Lane lane = Lane::slow);
  Bodies bodies_;
  JobPool& pool_;
};

}  // namespace vostel_recorder_app_lib::commands
