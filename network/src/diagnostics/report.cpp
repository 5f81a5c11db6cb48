// The diagnose report, its network member and the rebuilding of an uploaded report.
#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal.hpp"
#include "vostel/values.hpp"
#include "vostel_network/diagnostics.hpp"

namespace vostel_network::diagnostics {
namespace {

using vostel::json::member;

constexpr std::size_t max_apps = 3;
constexpr std::size_t max_outdated = 15;
constexpr std::array<std::string_view, 3> roles = {"self", "leader", "follower"};
constexpr std::array<std::string_view, 2> band_counts = {"online_count", "unknown_count"};
constexpr std::span<const std::string_view> none;

bool is_member_name(const Json& value) {
  const auto* name = vostel::json::as_text(value);
  return name != nullptr &&
         std::ranges::find(vostel::values::suite_members, *name) != vostel::values::suite_members.end();
}

bool is_app_name(const Json& value) {
  const auto* name = vostel::json::as_text(value);
  return name != nullptr && std::ranges::find(app_names, *name) != app_names.end();
}

// Rebuilds the band from known members only; a role outside the list becomes null.
Json band_object(const Json& given) {
  Json band = fields(given, none, none, band_counts);
  const auto* role = vostel::json::as_text(member(given, "role"));
  band["role"] = role != nullptr && std::ranges::find(roles, *role) != roles.end() ? Json(*role) : Json();
  Json outdated = Json::array();
  const Json& entries = member(given, "outdated");
  if (entries.is_array()) {
    // The limit counts entries looked at, not entries kept: of 20 entries with the first 5
    // invalid, 10 remain.
    for (std::size_t i = 0; i < entries.size() && i < max_outdated; ++i) {
      const Json& entry = entries[i];
      if (!is_member_name(member(entry, "member")) || !is_app_name(member(entry, "app"))) continue;
      outdated.push_back(Json{{"app", member(entry, "app")},
                              {"member", member(entry, "member")},
                              {"version", version(member(entry, "version"))}});
    }
  }
  band["outdated"] = std::move(outdated);
  return band;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned cast, so it gives 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Removes the oldest line of every record that still has one; false when none had any.
bool trim_once(Json& apps) {
  bool removed = false;
  for (auto& record : apps) {
    auto& lines = record["logs"];
    if (lines.empty()) continue;
    // Each record loses one line per round, so short logs run out first: 5 and 2 lines become 3
    // and 0 after two rounds.
    lines.erase(lines.begin());
    removed = true;
  }
  return removed;
}

// The shared lock lets several readers copy the state at the same time.
struct StateCell {
  std::shared_mutex lock;
  NetworkState state;
};

StateCell& state_cell() {
  static StateCell cell;
  return cell;
}

}  // namespace

// Passes each snapshot through app, so callers may give raw ones. Snapshots after the first
// max_apps are ignored, an unknown member name becomes empty text, and one record that app refuses
// fails the whole report.
Result<Json> report(std::string_view member_name, std::span<const Json> snapshots,
                    const std::optional<Json>& band) {
  Json out = Json::object();
  out["protocol"] = protocol;
  const bool known =
      std::ranges::find(vostel::values::suite_members, member_name) != vostel::values::suite_members.end();
  out["member"] = known ? std::string(member_name) : std::string();
  out["generated_at"] = now_seconds();
  Json apps = Json::array();
  for (std::size_t i = 0; i < snapshots.size() && i < max_apps; ++i) {
    auto record = app(snapshots[i]);
    if (!record) return vostel::fail(record.error());
    apps.push_back(std::move(*record));
  }
  out["apps"] = std::move(apps);
  if (band) out["band"] = band_object(*band);

  // The size is that of the written JSON, measured again after each round. Each round removes at
  // least one line or fails, so the loop ends; it fails when the report is too large even without
  // log lines.
  while (vostel::json::write_compact(out).size() > max_report_bytes) {
    if (!trim_once(out["apps"])) return vostel::fail("Diagnose te groot");
  }
  return out;
}

NetworkState current() {
  auto& cell = state_cell();
  std::shared_lock held(cell.lock);
  // The copy is made before the lock is released, so the caller works on a state that no longer
  // changes.
  return cell.state;
}

Json network_object(const NetworkState& state, const Json& status) {
  const auto reading = [](const std::optional<bool>& value) { return value ? Json(*value) : Json(); };
  // A status that is not an object, or lacks the key, gives null. Types are not checked here; app
  // later leaves out what does not fit.
  const auto taken = [&](std::string_view key) {
    return status.is_object() && status.contains(key) ? status.at(std::string(key)) : Json();
  };
  return Json{{"wifi", reading(state.wifi)},
              {"direct_internet", reading(state.direct_internet)},
              {"bridge_available", taken("available")},
              {"bridge_active", taken("mobile_tunnel_active")},
              {"requests_today", taken("requests_today")},
              {"bytes_today", taken("bytes_today")}};
}

Json network() {
  return network_object(current(), gateway_status());
}

// Returns a report rebuilt from the upload, never the upload itself, so unknown members disappear
// and texts are redacted again. Unlike report, it refuses too many apps instead of ignoring the
// extra ones.
Result<Json> validate(const Json& upload) {
  // Protocol and size are checked before anything is copied from the upload.
  if (member(upload, "protocol") != Json(protocol) ||
      vostel::json::write_compact(upload).size() > max_report_bytes) {
    return vostel::fail("Diagnose ongeldig of te groot");
  }
  const Json& apps = member(upload, "apps");
  if (!apps.is_array() || apps.empty() || apps.size() > max_apps)
    return vostel::fail("Diagnose-apps ontbreken");
  const auto* name = vostel::json::as_text(member(upload, "member"));
  std::optional<Json> band;
  if (upload.contains("band")) band = upload.at("band");
  const std::vector<Json> snapshots(apps.begin(), apps.end());
  auto rebuilt = report(name != nullptr ? std::string_view(*name) : std::string_view(), snapshots, band);
  if (!rebuilt) return rebuilt;
  // report stamps the current time, so the upload's own time is put back to keep the moment it was
  // made; without a usable one the upload is refused.
  const auto generated_at = vostel::json::as_u64(member(upload, "generated_at"));
  if (!generated_at) return vostel::fail("Diagnosetijd ontbreekt");
  (*rebuilt)["generated_at"] = *generated_at;
  return rebuilt;
}

}  // namespace vostel_network::diagnostics
