/*
 * Answers the diagnose panel's requests with JSON. support_api picks the action by its "op" text:
 * a report comes from complete, which asks the setlist app first and builds one locally when that
 * fails, while an answer or pending request is passed on as it came. The local report starts from
 * snapshot, which joins the recorder's state, the cached release version and the network record
 * into the shape that record lays out. Until the recorder cell is filled, these local steps return
 * an error.
 */
#include "support/support.hpp"

#include "description/description.hpp"
#include "vostel/json.hpp"
#include "vostel_network/companion.hpp"
#include "vostel_network/diagnostics.hpp"
#include "vostel_network/updates.hpp"

namespace vostel_recorder_app_lib::support {
namespace {

namespace companion = vostel_network::companion;
namespace diagnostics = vostel_network::diagnostics;
using shell::Json;
using vostel::fail;
using vostel::json::member;

shell::Result<Json> state(const RecorderCell& cell) {
  const auto recorder = cell.get();
  if (!recorder) return fail("Divodovo start nog");
  return recorder->api("state", Json::object());
}

}  // namespace

Json record(const Json& state, const std::optional<std::string>& latest_version, Json network) {
  const Json& usb = member(state, "usb");
  const Json& mixer = member(usb, "mixer");
  // Null when the state is not text. Then "prepared" is false, as it is for each text other than
  // exactly "ready".
  const std::string* remote_state = vostel::json::as_text(member(member(state, "remote"), "state"));
  return {
      {"app", "recorder"},
      {"version", package_version},
      {"latest_version", latest_version ? Json(*latest_version) : Json(nullptr)},
      {"platform", diagnostics::platform()},
      {"available", true},
      {"network", std::move(network)},
      {"mixer",
       {{"connected", member(usb, "connected")},
        {"model", member(mixer, "model_name")},
        {"firmware", member(mixer, "firmware")},
        {"last_error", member(usb, "error")}}},
      {"recorder",
       {{"connected", member(state, "connected")},
        {"prepared", remote_state != nullptr && *remote_state == "ready"},
        {"last_error", member(state, "network_error")}}},
      {"logs",
       Json::array({member(state, "error"), member(state, "local_error"), member(state, "network_error")})},
  };
}

shell::Result<Json> snapshot(const RecorderCell& recorder) {
  auto current = state(recorder);
  if (!current) return current;
  auto latest = vostel_network::updates::cached_latest("recorder", "mac", package_version);
  return diagnostics::snapshot(record(*current, latest, diagnostics::network()));
}

shell::Result<Json> complete(const RecorderCell& recorder) {
  // The setlist app keeps the suite's reports; whatever keeps it from answering, the report is built here.
  if (auto report =
          companion::query(companion::App::setlist, companion::Query::support({{"op", "diagnose"}}))) {
    // An answer is returned unchanged; an error is dropped, and the local report takes over.
    return report;
  }
  // Read here for the suite member's name; snapshot reads the state again for itself, so the two
  // may differ by a moment.
  auto current = state(recorder);
  if (!current) return current;
  auto own = snapshot(recorder);
  if (!own) return own;
  const std::string* member_name = vostel::json::as_text(member(member(*current, "suite_profile"), "member"));
  return diagnostics::collect(*own, member_name ? *member_name : std::string(), std::nullopt);
}

shell::Result<Json> support_api(const Json& input, const RecorderCell& recorder) {
  const std::string* op = vostel::json::as_text(member(input, "op"));
  // A missing op gets the same refusal as an unknown one.
  if (op == nullptr) return fail("Onbekende diagnoseactie");
  if (*op == "diagnose") return complete(recorder);
  if (*op == "send") {
    // Sending has no local fallback, so the setlist app must run before the report is made. If it
    // cannot, its error goes back and no report is built.
    if (auto running = companion::ensure(companion::App::setlist); !running) {
      return std::unexpected(running.error());
    }
    auto report = complete(recorder);
    if (!report) return report;
    return companion::query(companion::App::setlist, companion::Query::diagnostic_upload(std::move(*report)));
  }
  if (*op == "answer" || *op == "pending") {
    return companion::query(companion::App::setlist, companion::Query::support(input));
  }
  return fail("Onbekende diagnoseactie");
}

}  // namespace vostel_recorder_app_lib::support
