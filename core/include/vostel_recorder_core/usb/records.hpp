#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/usb_osc/codec.hpp"

// The records of the mixer USB recorder and its two files in the data folder: "usb.json" (settings and
// the history of our own takes) and "usb-session.json" (the journal of an open session, null otherwise).
namespace vostel_recorder_core::usb {

using vostel::Result;

inline constexpr std::string_view settings_file = "usb.json";
inline constexpr std::string_view journal_file = "usb-session.json";

// Neither file may grow beyond this, on save or on load.
inline constexpr std::size_t file_cap = 4 * 1024 * 1024;
// The take history keeps the newest ones.
inline constexpr std::size_t takes_cap = 1000;

inline constexpr std::string_view save_too_large =
    "USB-geschiedenis te groot; de vorige gegevens en opnames zijn behouden";
inline constexpr std::string_view load_too_large =
    "USB-bestand groter dan 4 MiB; bestand en opnames zijn behouden voor herstel";
// "USB-bestand beschadigd: {path}. Bewaar dit voor herstel".
std::string damaged(const std::filesystem::path& path);

// The record mode: who records the songs.
enum class Mode { reaper, usb, both };

// "reaper", "usb", "both".
std::string_view to_text(Mode mode);
// Exact and case-sensitive.
std::optional<Mode> mode_from_text(std::string_view text);

// One recording this program made on the stick.
struct Take {
  std::string file;  // as the mixer reported it
  std::string title;

  // {"file","title"}.
  vostel::json::OrderedJson to_json() const;

  friend bool operator==(const Take&, const Take&) = default;
};

// The identity of a mixer the worker connected to.
struct ObservedMixer {
  std::string name;
  std::string model;
  std::string firmware;

  // From a mixer description object; a member that is missing or no string gives "".
  static ObservedMixer from_info(const vostel::json::Json& description);
  // The same network name byte for byte and the same display name for both models. Firmware is left
  // out, so an updated mixer is still the same mixer.
  static bool matches(const ObservedMixer& a, const ObservedMixer& b);

  // {"name","model","firmware"}.
  vostel::json::OrderedJson to_json() const;

  friend bool operator==(const ObservedMixer&, const ObservedMixer&) = default;
};

// The whole content of "usb.json"; the defaults are the settings of a first start.
struct Settings {
  Mode mode = Mode::reaper;
  std::string host;  // the mixer address last used
  std::optional<Take> last;
  std::vector<Take> takes;  // oldest first, each file once, at most `takes_cap`
  std::optional<ObservedMixer> observed_mixer;
  std::string mixer_role;

  // A finished take: an older entry of the same file goes, the take is appended, the oldest entry
  // drops out beyond `takes_cap`, and it becomes `last`.
  void add_take(Take take);

  // The stored form, keys in file order.
  vostel::json::OrderedJson to_json() const;
  // An object with exactly the six keys (the last four optional) or the array form, which must reach
  // `last`. Empty when the value is no settings, also when `takes` lists a file twice or holds more
  // than `takes_cap` entries.
  static std::optional<Settings> from_json(const vostel::json::Json& value);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// One journaled mixer setting.
struct Parameter {
  std::string path;  // OSC address
  usb_osc::Arg before;
  usb_osc::Arg after;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// Settings that a session changes together: the mixer keeps them equal through its stereo links.
struct Group {
  std::vector<Parameter> values;
  bool done = false;  // applied

  friend bool operator==(const Group&, const Group&) = default;
};

// A guard setting read when the session began; stored as a pair [path, value].
struct Guard {
  std::string path;
  usb_osc::Arg value;

  friend bool operator==(const Guard&, const Guard&) = default;
};

// The content of "usb-session.json" while a session is open. Any version from 0 to 255 is read and kept,
// so that a restore can refuse a journal of another version.
struct Journal {
  std::uint8_t version = 1;
  std::string identity;  // the mixer identity key of the connection the session began on
  std::string kind;      // "record", "play", "sample" or "reference"
  std::string file;      // the file on the stick the session concerns
  std::vector<Group> groups;
  std::vector<Guard> guards;

  vostel::json::OrderedJson to_json() const;
  static std::optional<Journal> from_json(const vostel::json::Json& value);

  friend bool operator==(const Journal&, const Journal&) = default;
};

// One row of the file list of the stick's current folder; only ever shown, never stored.
struct Entry {
  std::int32_t index = 0;  // position in the mixer's folder listing
  std::string name;
  std::string title;

  vostel::json::Json to_json() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The crash-safe save of "usb.json" at `path`; above `file_cap` nothing on disk changes.
Result<void> save(const std::filesystem::path& path, const Settings& settings);
// The same for "usb-session.json": the journal, or null when no session is open.
Result<void> save(const std::filesystem::path& path, const std::optional<Journal>& journal);

// The file at `path`, or its "previous" copy only when the main file does not exist, or the first-start
// defaults. A file that is too large or damaged is refused and left as it is.
Result<Settings> load_settings(const std::filesystem::path& path);
// The same rule for "usb-session.json"; no journal when both files are missing or the file holds null.
Result<std::optional<Journal>> load_journal(const std::filesystem::path& path);

}  // namespace vostel_recorder_core::usb
