#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

// Diagnose reports: what the suite's apps say about themselves, with every secret, address, path, contact
// and lyric filtered out before it can leave the device.
namespace vostel_network::diagnostics {

using vostel::Result;
using vostel::json::Json;

inline constexpr std::string_view marker = "[weggefilterd]";
inline constexpr std::size_t max_input_characters = 2048;
inline constexpr std::size_t max_text_characters = 300;
inline constexpr std::size_t max_log_lines = 30;
inline constexpr std::uint64_t max_count = 9'007'199'254'740'991;  // 2^53 - 1

// The apps as diagnose records name them (not the companion identifiers: the setlist app is "dovedovo").
inline constexpr std::array<std::string_view, 3> app_names = {"dovedovo", "korvane", "recorder"};

inline constexpr std::string_view unknown_app = "Onbekende diagnose-app";

// Keeps the redacted text as the newest line of that app's log (at most 30, none repeated back to back).
// Names outside app_names are ignored. Never fails.
void remember(std::string_view app, std::string_view text);
// A copy of that app's log, oldest first.
std::vector<std::string> logs(std::string_view app);

// The redacted form of a text: control characters out, the first 2,048 characters, every match of the
// redaction patterns replaced by the marker, then at most 300 characters. Characters are code points.
std::string text(std::string_view text);

// A new object with the value's booleans, redacted texts and non-negative integer counts (capped at
// 2^53 - 1) of the given names; anything else is left out.
Json fields(const Json& value, std::span<const std::string_view> booleans,
            std::span<const std::string_view> texts, std::span<const std::string_view> counts);

// The same JSON string when it is a version text ("1.2.3", each part an unsigned 32-bit number with an
// optional "+"), else null.
Json version(const Json& value);

// The whitelisted record of one app's snapshot, or unknown_app.
Result<Json> app(const Json& snapshot);

// This app's record with its remembered log lines merged in before the snapshot's own.
Result<Json> snapshot(const Json& snapshot);

inline constexpr std::string_view protocol = "vostel-diagnose-1";
inline constexpr std::size_t max_report_bytes = 16'384;

// The report of up to three app snapshots, with band information when given; its compact text is at most
// 16,384 bytes (the oldest log lines go first).
Result<Json> report(std::string_view member, std::span<const Json> snapshots,
                    const std::optional<Json>& band);

// What this process knows of its own network; nothing in this program sets it.
struct NetworkState {
  std::optional<bool> wifi;
  std::optional<bool> direct_internet;
  bool operator==(const NetworkState&) const = default;
};
NetworkState current();

// The "network" member of this app's snapshot.
Json network();

// The running system as a snapshot's "platform" names it: "linux" or "mac".
std::string_view platform();

// An uploaded report rebuilt under the same rules, keeping only its "generated_at".
Result<Json> validate(const Json& upload);

// One sibling, as the companion link names it and as a diagnose report names it.
struct Sibling {
  std::string_view companion_id;
  std::string_view name;
};
// The suite's order.
inline constexpr std::array<Sibling, 3> siblings = {{
    {"setlist", "dovedovo"},
    {"korvane", "korvane"},
    {"recorder", "recorder"},
}};

// Asks the sibling with that companion identifier the question diagnostics; its answer or a message.
using Ask = std::function<Result<Json>(std::string_view companion_id)>;

inline constexpr std::string_view unreachable_line =
    "App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend.";

// The report built from this app's own snapshot and every sibling's answer, in the suite's order; a
// sibling that does not answer gets the unreachable row. Band information is kept only when Korvane's row
// says it manages the band.
Result<Json> collect(const Json& own, std::string_view member, const std::optional<Json>& band,
                     const Ask& ask);
// The same, asking each sibling over the companion link.
Result<Json> collect(const Json& own, std::string_view member, const std::optional<Json>& band);

}  // namespace vostel_network::diagnostics
