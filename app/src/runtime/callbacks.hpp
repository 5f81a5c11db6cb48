#pragma once

#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "vostel_network/companion.hpp"

// How the process answers its window, its run events and the sibling apps of the suite.
namespace vostel_recorder_app_lib {

// Main thread: a gained focus ends background-only mode; a close only hides.
void window_event(shell::Shell& shell, const std::string& window, shell::WindowEvent& event);
// Main thread: refuses an exit that nobody asked a status for, closes the recorder on the final exit and
// brings the window back on a reopen.
void run_event(shell::Shell& shell, shell::RunEvent& event);

// Main thread: a window's web process ended; the shell loads the page again, the diagnose report keeps why.
void web_process_ended(shell::Shell& shell, const std::string& window, const std::string& reason);

// Companion handler threads.
vostel::Result<void> on_wake();
vostel::Result<void> show_existing();
vostel::Result<shell::Json> on_query(const vostel_network::companion::Query& query);

}  // namespace vostel_recorder_app_lib
