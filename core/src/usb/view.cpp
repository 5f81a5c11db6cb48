#include "vostel_recorder_core/usb/view.hpp"

#include <utility>

namespace vostel_recorder_core::usb {

using vostel::json::Json;

View View::at_start(const Settings& settings, bool journal_open) {
  View view;
  view.mode = settings.mode;
  view.host = settings.host;
  view.last = settings.last;
  view.observed_mixer = settings.observed_mixer;
  view.mixer_role = settings.mixer_role;
  if (journal_open) {
    view.recovery = true;
    view.notice = interrupted_session_notice;
  }
  return view;
}

Json View::to_json() const {
  // Built in place: the page asks for the state every 300 ms.
  Json::object_t object;
  object.emplace("busy", busy);
  object.emplace("choice_required", choice_required);
  object.emplace("connected", connected);
  object.emplace("device_details", device_details);
  object.emplace("devices", devices);
  object.emplace("dropouts", dropouts);
  object.emplace("elapsed", elapsed);
  object.emplace("error", error);
  object.emplace("file", file);
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(files.size());
  for (const Entry& entry : files) entries.push_back(entry.to_json());
  object.emplace("files", std::move(entries));
  object.emplace("host", host);
  object.emplace("last", last ? Json(last->to_json()) : Json(nullptr));
  object.emplace("listening", listening);
  object.emplace("mixer", mixer);
  object.emplace("mixer_role", mixer_role);
  object.emplace("mode", to_text(mode));
  object.emplace("mounted", mounted);
  object.emplace("notice", notice);
  object.emplace("observed_mixer", observed_mixer ? Json(observed_mixer->to_json()) : Json(nullptr));
  object.emplace("owned", owned);
  object.emplace("producer_confirmation_required", producer_confirmation_required);
  object.emplace("producer_context", producer_context);
  object.emplace("reconnecting", reconnecting);
  object.emplace("recovery", recovery);
  object.emplace("reference_playing", reference_playing);
  object.emplace("remaining", remaining);
  object.emplace("sample_playing", sample_playing);
  object.emplace("searching", searching);
  object.emplace("state", state);
  object.emplace("status_error", status_error);
  object.emplace("title", title);
  object.emplace("write_allowed", write_allowed);
  return Json(std::move(object));
}

bool sample_link_active(const std::optional<std::chrono::steady_clock::time_point>& last_contact,
                        std::chrono::steady_clock::time_point now) {
  if (!last_contact) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_contact) < sample_link_window;
}

void add_sample_keys(Json& state, const SampleLink& link, std::chrono::steady_clock::time_point now) {
  const bool reserved = link.choice.has_value() && link.reserves_stick;
  state["sample_source"] = link.choice ? *link.choice : Json(nullptr);
  state["sample_usb_reserved"] = reserved;
  state["record_blocked_reason"] = reserved ? record_blocked_reason : std::string_view();
  state["sample_link_active"] = sample_link_active(link.last_contact, now);
}

}  // namespace vostel_recorder_core::usb
