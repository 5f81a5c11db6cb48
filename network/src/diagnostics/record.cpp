// The diagnose log and the whitelisted app record.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "internal.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

using vostel::json::member;

bool is_app_name(std::string_view name) {
  return std::ranges::find(app_names, name) != app_names.end();
}

// One log serves the whole process; it is created on first use, which C++ makes safe between
// threads.
Log& process_log() {
  static Log log;
  return log;
}

// An unsigned 32-bit number: an optional "+", then ASCII digits (leading zeros allowed).
bool version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto first = part.find_first_not_of('0');
  // Only zeros were given, so the part is the number 0 and nothing is left to parse.
  if (first == std::string_view::npos) return true;
  part.remove_prefix(first);
  std::uint32_t value = 0;
  // from_chars refuses what does not fit: 4294967295 passes, 4294967296 is out of range.
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc() && end == part.data() + part.size();
}

constexpr std::array<std::string_view, 5> platforms = {"android", "windows", "linux", "mac", "web"};

constexpr std::array<std::string_view, 4> network_booleans = {"wifi", "direct_internet", "bridge_available",
                                                              "bridge_active"};
constexpr std::array<std::string_view, 2> network_counts = {"requests_today", "bytes_today"};
constexpr std::array<std::string_view, 1> mixer_booleans = {"connected"};
constexpr std::array<std::string_view, 3> mixer_texts = {"model", "firmware", "last_error"};
constexpr std::array<std::string_view, 2> recorder_booleans = {"connected", "prepared"};
constexpr std::array<std::string_view, 1> recorder_texts = {"last_error"};
constexpr std::array<std::string_view, 2> oxli_texts = {"status", "last_error"};
constexpr std::span<const std::string_view> none;

}  // namespace

void Log::remember(std::string_view app, std::string_view line) {
  if (!is_app_name(app)) return;
  // Redaction runs before the lock is taken, so the pattern matching does not keep other threads
  // waiting, and the log holds redacted text only.
  std::string redacted = text(line);
  auto held = lines_.acquire();
  if (!held) return;
  if (redacted.empty()) return;
  auto& lines = (**held)[std::string(app)];
  // Only the line just before is compared: A, A, B, A is held as A, B, A.
  if (!lines.empty() && lines.back() == redacted) return;
  lines.push_back(std::move(redacted));
  while (lines.size() > max_log_lines) lines.pop_front();
}

// Returns copies, so the caller can use the lines after the lock is released. Looking up with find
// adds no entry for an app without lines.
std::vector<std::string> Log::lines(std::string_view app) {
  auto held = lines_.acquire();
  if (!held) return {};
  const auto found = (*held)->find(app);
  if (found == (*held)->end()) return {};
  return {found->second.begin(), found->second.end()};
}

void remember(std::string_view app, std::string_view line) {
  process_log().remember(app, line);
}

std::vector<std::string> logs(std::string_view app) {
  return process_log().lines(app);
}

// Copies only the listed names into a new object. A member that is absent or has the wrong type is
// left out, not set to null; texts are redacted and counts above max_count are lowered to it.
Json fields(const Json& value, std::span<const std::string_view> booleans,
            std::span<const std::string_view> texts, std::span<const std::string_view> counts) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (auto name : booleans) {
    const Json& found = member(value, name);
    if (found.is_boolean()) out[std::string(name)] = found;
  }
  for (auto name : texts) {
    if (const auto* found = vostel::json::as_text(member(value, name))) out[std::string(name)] = text(*found);
  }
  for (auto name : counts) {
    if (auto count = vostel::json::as_u64(member(value, name)))
      out[std::string(name)] = std::min(*count, max_count);
  }
  return out;
}

// Accepts three dot-separated numbers in fewer than 32 bytes and gives null for anything else. The
// text is returned as given, so "+1.02.3" keeps its sign and zero.
Json version(const Json& value) {
  const auto* candidate = vostel::json::as_text(value);
  if (candidate == nullptr || candidate->size() >= 32) return nullptr;
  std::string_view rest(*candidate);
  for (int part = 0; part < 3; ++part) {
    const auto dot = rest.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos)) return nullptr;
    if (!version_part(rest.substr(0, dot))) return nullptr;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return *candidate;
}

// Builds the record from nothing, so a member not named here cannot get through. Only an unknown
// app name is an error; other unusable values become null, false or empty, or are left out.
Result<Json> app(const Json& snapshot) {
  const auto* name = vostel::json::as_text(member(snapshot, "app"));
  if (name == nullptr || !is_app_name(*name)) return vostel::fail(std::string(unknown_app));

  Json record = Json::object();
  record["app"] = *name;
  record["version"] = version(member(snapshot, "version"));
  record["latest_version"] = version(member(snapshot, "latest_version"));
  const auto* platform = vostel::json::as_text(member(snapshot, "platform"));
  record["platform"] = platform != nullptr && std::ranges::find(platforms, *platform) != platforms.end()
                           ? Json(*platform)
                           : Json();
  const Json& available = member(snapshot, "available");
  record["available"] = available.is_boolean() ? available.get<bool>() : false;
  record["network"] = fields(member(snapshot, "network"), network_booleans, none, network_counts);
  record["mixer"] = fields(member(snapshot, "mixer"), mixer_booleans, mixer_texts, none);
  record["recorder"] = fields(member(snapshot, "recorder"), recorder_booleans, recorder_texts, none);
  Json oxli = fields(member(snapshot, "oxli"), none, oxli_texts, none);
  const Json& role = member(member(snapshot, "oxli"), "role");
  // The role is a fixed choice rather than free text, so it is compared here instead of being
  // listed in oxli_texts.
  if (role == "beheer" || role == "member") oxli["role"] = role;
  record["oxli"] = std::move(oxli);

  Json lines = Json::array();
  const Json& given = member(snapshot, "logs");
  if (given.is_array()) {
    for (const auto& entry : given) {
      const auto* line = vostel::json::as_text(entry);
      if (line == nullptr) continue;
      // Lines are redacted here even if Log did so before, because snapshots also come from
      // sibling apps and uploads.
      std::string redacted = text(*line);
      if (!redacted.empty()) lines.push_back(std::move(redacted));
    }
  }
  if (lines.size() > max_log_lines) {
    // The excess goes from the front, so the last lines stay: with three too many, the first three
    // are dropped.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - max_log_lines));
  }
  record["logs"] = std::move(lines);
  return record;
}

Result<Json> snapshot(const Json& own) {
  // A value that is not an object cannot take the logs member set below, so app judges it
  // unchanged.
  if (!own.is_object()) return app(own);
  Json copy = own;
  const auto* name = vostel::json::as_text(member(own, "app"));
  Json lines = Json::array();
  // Remembered lines go first and the caller's own after them, so when app cuts the list, the
  // remembered ones are dropped first.
  for (auto& line : logs(name != nullptr ? std::string_view(*name) : std::string_view()))
    lines.push_back(line);
  const Json& given = member(own, "logs");
  if (given.is_array()) {
    for (const auto& entry : given) {
      if (const auto* line = vostel::json::as_text(entry)) lines.push_back(text(*line));
    }
  }
  copy["logs"] = std::move(lines);
  return app(copy);
}

}  // namespace vostel_network::diagnostics
