#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel_recorder_core/usb/records.hpp"

namespace vostel_recorder_core::usb {

inline constexpr std::string_view interrupted_session_notice =
    "Een eerdere USB-sessie is onderbroken. Verbind met dezelfde mixer en kies Herstel USB-instellingen.";
// Why USB following ended when the band did not switch it off: the page's lasting line shows it.
inline constexpr std::string_view follow_ended_by_loss = "de verbinding met de X32 of de USB-stick viel weg";
inline constexpr std::string_view follow_ended_by_request = "een USB-opdracht mislukte ({})";
inline constexpr std::string_view follow_ended_by_take = "de USB-opname van het nummer startte niet ({})";
inline constexpr std::string_view follow_ended_by_backlog = "de USB-verwerking liep achter";
inline constexpr std::string_view record_blocked_reason =
    "USB opnemen uit: de leider gebruikt de USB-stick voor samples.";
// A sibling app counts as linked this long after its last contact.
inline constexpr std::chrono::seconds sample_link_window{5};

// The shared state of the mixer USB recorder. The member defaults are the values at start that do not
// come from the files.
struct View {
  bool producer_confirmation_required = false;
  std::string producer_context;  // the connection's token to send back with "usb_confirm_producer"
  bool write_allowed = false;
  Mode mode = Mode::reaper;
  std::string host;
  bool connected = false;
  bool searching = true;  // the worker's own connection attempt or search, not "usb_find"/"usb_connect"
  bool busy = true;       // a request is pending or running; the first search counts as one
  bool mounted = false;
  std::int32_t state = 0;  // the mixer's USB transport state code
  std::string file;
  std::string title;
  std::int32_t elapsed = 0;    // seconds, never below 0
  std::int32_t remaining = 0;  // seconds, never below 0
  std::int32_t dropouts = 0;
  bool owned = false;
  bool listening = false;
  bool sample_playing = false;
  bool reference_playing = false;
  bool recovery = false;
  std::string error;         // request and take failures
  std::string status_error;  // connection and polling problems
  std::string notice;
  // Why USB following was switched off without the band asking (a lost mixer or stick, a failed request
  // or take, a full queue); empty while it runs or was ended by the band. Following stays off, so the page
  // keeps saying so until following is switched on again or the record mode changes.
  std::string follow_ended;
  std::vector<std::string> devices;
  std::vector<vostel::json::Json> device_details;  // mixer description objects
  vostel::json::Json mixer = nullptr;              // the connected mixer's description, or null
  std::optional<ObservedMixer> observed_mixer;
  std::string mixer_role;
  bool reconnecting = false;
  bool choice_required = false;
  std::vector<Entry> files;
  std::optional<Take> last;

  // The state as the controller's start builds it from "usb.json" and whether "usb-session.json" held a
  // journal of an interrupted session.
  static View at_start(const Settings& settings, bool journal_open);
};

// What the state object adds about the band's sample-source choice and the sample link. The controller
// gathers each part under its own lock, after the View's lock has been released.
struct SampleLink {
  std::optional<vostel::json::Json> choice;  // the choice's JSON form, when the store holds one
  bool reserves_stick = false;               // that choice reserves the USB stick for samples
  std::optional<std::chrono::steady_clock::time_point> last_contact;
};

// The USB state object: the record's 33 keys and, from the link, `sample_source`, `sample_usb_reserved`,
// `record_blocked_reason` and `sample_link_active`; 37 keys, sorted.
vostel::json::Json state_json(const View& view, const SampleLink& link,
                              std::chrono::steady_clock::time_point now);

// A recorded contact less than five whole seconds ago.
bool sample_link_active(const std::optional<std::chrono::steady_clock::time_point>& last_contact,
                        std::chrono::steady_clock::time_point now);

}  // namespace vostel_recorder_core::usb
