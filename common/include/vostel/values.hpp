#pragma once

#include <string_view>

// Values this suite shares with its peers. The code, the tests and the fakes all take them from here.
namespace vostel::values {

// Proof labels shared with the launcher service on the recording Mac.
inline constexpr std::string_view launcher_identity_request_label = "vostel-reaper-health-1";
inline constexpr std::string_view launcher_start_request_label = "vostel-reaper-start-1";
inline constexpr std::string_view launcher_identity_answer_label = "vostel-reaper-identity-1";

}  // namespace vostel::values
