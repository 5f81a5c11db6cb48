#pragma once

#include <array>
#include <string_view>

// Values this suite shares with its peers. The code, the tests and the fakes all take them from here.
namespace vostel::values {

// Proof labels shared with the launcher service on the recording Mac.
inline constexpr std::string_view launcher_identity_request_label = "vostel-reaper-health-1";
inline constexpr std::string_view launcher_start_request_label = "vostel-reaper-start-1";
inline constexpr std::string_view launcher_identity_answer_label = "vostel-reaper-identity-1";

// The prologue of the secured wire on the companion link; every suite app uses the same 41 bytes.
inline constexpr std::string_view companion_activation_label = "vostel-suite-companion-activation-label-1";

// The band's members as the setlist app writes them into the suite profile, compared exactly.
inline constexpr std::array<std::string_view, 5> suite_members = {"Anne", "Bas", "Daan", "Femke", "Joris"};

// Token forms that diagnose texts never carry: the suite's own ("vostel-cloud-1...") and an outside
// vendor's API keys.
inline constexpr std::string_view redaction_product_word = "vostel";
inline constexpr std::string_view redaction_vendor_key_prefix = "sk-";
// The maker's host: the update feed "/downloads/updates.json", the downloads beside it in "/downloads/" and
// the download page "/apps/downloads/".
inline constexpr std::string_view update_host = "vostel.nl";

}  // namespace vostel::values
