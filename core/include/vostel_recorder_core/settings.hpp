#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vostel/result.hpp"

namespace vostel_recorder_core {

using vostel::Result;

// The content of "settings.json".
struct Settings {
  std::string host = "127.0.0.1";
  std::string client;  // version-4 UUID that names this installation to the REAPER-side script
  std::uint64_t next_seq = 1;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The written settings take a few hundred bytes; a file far beyond that is refused as damaged unread.
inline constexpr std::size_t settings_cap = 64 * 1024;

inline constexpr std::string_view settings_damaged =
    "Divodovo-instellingen beschadigd; bewaar ze voor herstel";
inline constexpr std::string_view settings_previous_damaged = "Divodovo-herstelbestand beschadigd";
inline constexpr std::string_view host_refused =
    "Vul alleen het adres van de opname-Mac in. Op de bandwifi kan dat anders zijn; kies Zoek opname-Mac of "
    "koppel de "
    "Mac in Divodovo";

// The crash-safe save of the settings file at `path`.
Result<void> atomic(const std::filesystem::path& path, const Settings& settings);

// "settings.json", else "settings.previous", else the defaults with a fresh client. A damaged file is
// reported, never replaced.
Result<Settings> load_settings(const std::filesystem::path& path);

// The trimmed address of the recording Mac, or the refusal.
Result<std::string> validate_host(std::string_view text);

}  // namespace vostel_recorder_core
