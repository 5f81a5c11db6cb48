#pragma once

#include <string_view>

// Where the page lives and how it reaches the app; the code, the tests and the page share these.
namespace vostel_recorder_app_lib::host {

inline constexpr std::string_view page_scheme = "vostel";
inline constexpr std::string_view page_host = "localhost";
// The global object the page script API defines: window.vostelHost.invoke(command, args).
inline constexpr std::string_view ipc_object = "vostelHost";

}  // namespace vostel_recorder_app_lib::host
