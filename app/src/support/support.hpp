#pragma once

#include <optional>
#include <string>

#include "runtime/cells.hpp"
#include "shell/shell.hpp"

// The diagnose panel's native side: reports and support requests live with the setlist app; this app
// builds a report itself only when the setlist app cannot give one.
namespace vostel_recorder_app_lib::support {

using RecorderCell = cells::Once<vostel_recorder_core::Divodovo>;

// One action of the diagnose panel ("diagnose", "send", "answer", "pending"); blocks, so it runs as a job.
shell::Result<shell::Json> support_api(const shell::Json& input,
                                       const RecorderCell& recorder = cells::recorder());

// The suite's diagnose report: the setlist app's, else one assembled here.
shell::Result<shell::Json> complete(const RecorderCell& recorder = cells::recorder());

// This app's finished record in a diagnose report; also the answer to a sibling's diagnostics question.
// Touches no network and never waits for the update check.
shell::Result<shell::Json> snapshot(const RecorderCell& recorder = cells::recorder());

// The record before it is finished, from a recorder state object, the cached release version and the
// network record.
shell::Json record(const shell::Json& state, const std::optional<std::string>& latest_version,
                   shell::Json network);

}  // namespace vostel_recorder_app_lib::support
