#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

// Whose device this is: the band's suite profile, written by the setlist app and only read here.
namespace vostel_network::suite {

using vostel::Result;

inline constexpr std::string_view profile_file = "suite-profile.json";
inline constexpr std::string_view previous_profile_file = "suite-profile.previous";
inline constexpr std::size_t max_profile_size = 4096;

struct Profile {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;  // 0 when the file has none
  bool has_revision = false;
  std::string namespace_name;
  std::string member;
  std::string installation_id;
  std::string device_id;

  // The record as stored: an object with exactly the keys "version", "revision" (optional), "namespace",
  // "member", "installation_id", "device_id", or an array of those six values in that order.
  static std::optional<Profile> from_json(const vostel::json::Json& value);
  Result<void> validate() const;
};

// A valid profile, no profile (neither file exists), or a message. Files are read afresh on every call.
using Read = Result<std::optional<Profile>>;

// The setlist app's profile: from the folder that VOSTEL_SHOW_DATA names, never from the installed app's
// folder while another test set-up variable is present.
Read setlist_profile();
Read load(const std::filesystem::path& folder);

}  // namespace vostel_network::suite
