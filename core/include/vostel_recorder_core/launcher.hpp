#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

namespace vostel_recorder_core::launcher {

using vostel::Result;

inline constexpr std::string_view not_paired = "Reaper-startdienst is nog niet gekoppeld op dit toestel";
inline constexpr std::string_view invalid_pairing = "Ongeldige koppeling met de Reaper-startdienst";
inline constexpr std::string_view pairing_too_large = "Mac-koppeling te groot";
inline constexpr std::string_view pairing_not_saved = "Mac-koppeling niet opgeslagen";
inline constexpr std::string_view pairing_changed = "De startkoppeling is intussen gewijzigd";

// The pairing file in the data folder; its crash-safe copies sit beside it.
inline constexpr std::string_view pairing_file = "reaper-launcher.json";

// Both the file we read and the text we write stay within this many bytes.
inline constexpr std::size_t max_pairing_bytes = 8192;
inline constexpr std::size_t max_addresses = 16;

// The content of "reaper-launcher.json". The launcher service's pairing procedure makes the file; we only
// read it and update where the Mac was seen.
struct Config {
  std::string host;     // kept as stored; it passed validate_host
  std::string key;      // the pairing secret: 64 hex digits, never shown or logged
  std::string host_id;  // empty for an older pairing without the Mac's identity
  std::string name;
  std::vector<std::string> addresses;  // most recently confirmed first
  // Every other key of the file in ascending key order (a repeated one as often as it was read), each with
  // its value's text as read, so that it is written back unchanged after the five above.
  std::vector<vostel::json::Member> further;
};

// A launcher whose identity proof was verified.
struct Resolved {
  std::string host;
  std::string host_id;
  std::string name;
  std::string key;  // the pairing key the proof was verified with; memory only

  // {"host","host_id","name"}; never the key.
  vostel::json::Json to_json() const;
};

// The outcome of one search.
struct Search {
  std::vector<Resolved> candidates;  // in the order the hosts were probed
  bool legacy = false;               // the pairing's own host answered without an identity
};

// "reaper-launcher.json" in the data folder, or "reaper-launcher.previous" when the main file is missing.
Result<Config> read_config(const std::filesystem::path& data_folder);

// The crash-safe save with mode 0600: the file holds the key.
Result<void> write_config(const std::filesystem::path& data_folder, const Config& config);

// Moves the pairing to where a verified launcher answered, provided the file still holds the pairing the
// launcher was verified with.
Result<void> remember(const std::filesystem::path& data_folder, const Resolved& launcher);

// The candidate that is the paired Mac, when the search leaves no doubt; never fails.
std::optional<Resolved> automatic(const std::filesystem::path& data_folder,
                                  const std::vector<Resolved>& candidates);

// The state object's `launcher` member as the file alone gives it; never fails.
vostel::json::Json status(const std::filesystem::path& data_folder);

}  // namespace vostel_recorder_core::launcher
