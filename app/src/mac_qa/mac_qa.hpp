#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

// The scripted self-check mode: active only when the environment points into a private test folder below
// HOME/Documents/VOSTEL-build/qa that also holds the app's data folder.
namespace vostel_recorder_app_lib::mac_qa {

// The QA base folder: HOME as given followed by "Documents/VOSTEL-build/qa".
std::filesystem::path base_folder(std::string_view home);

// The canonical QA folder when the mode is active.
std::optional<std::filesystem::path> directory();

// Page-load hook: evaluates "script.js" after every finished load.
void loaded(shell::Shell& shell, const std::string& window, shell::LoadKind kind);

// After a reopen: records the window's state in "reopen.json".
void reopened(shell::Shell& shell, const std::string& window);

inline constexpr std::size_t max_result_bytes = 4 * 1024 * 1024;

// Command qa_report: stores result as "result.json" (compact, sorted keys) by way of "result.next".
shell::Result<shell::Json> qa_report(const shell::Json& result);

// Command qa_window: "show" shows, "close" sends a close request to the calling window.
shell::Result<shell::Json> qa_window(shell::Shell& shell, const std::string& window,
                                     const std::string& action);

}  // namespace vostel_recorder_app_lib::mac_qa
