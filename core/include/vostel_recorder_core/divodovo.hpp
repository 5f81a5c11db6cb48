#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/recorder_options.hpp"

namespace vostel_recorder_core {

using vostel::Result;

// The recorder as the shell sees it: one per process, shared between the shell's threads. Copies are
// handles to the same recorder.
class Divodovo {
 public:
  // Loads or creates the settings next to `settings_path` and starts the recorder thread.
  static Result<Divodovo> start(const std::filesystem::path& settings_path, std::uint16_t title_port,
                                RecorderOptions options = {});

  // One request of the page or of a sibling app; answers with the whole state object at once.
  Result<vostel::json::Json> api(std::string_view path, const vostel::json::Json& body) const;

  // Begins the shutdown; harmless when called again.
  void close() const;
  // Closes, then waits at most `limit` until the threads that hold the title port and the sample-control
  // port have ended and let go of them; false when one still runs.
  bool close_and_wait(std::chrono::milliseconds limit) const;
  bool available() const;
  // Something would be lost by quitting now.
  bool background_busy() const;

 private:
  struct Shared;
  explicit Divodovo(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace vostel_recorder_core
