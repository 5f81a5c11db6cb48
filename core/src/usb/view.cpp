/*
 * Builds the JSON state that the page reads, from the shared USB view and the sample link.
 * View::at_start fills a fresh view from the stored settings; from then on state_json turns
 * whatever the view holds into one flat object and changes nothing in it. The current time comes
 * in as an argument, so the age of the sample link is judged against the caller's clock reading.
 * Nothing here takes a lock, so a caller that shares a view between threads must hold its lock or
 * pass a copy.
 */
#include "vostel_recorder_core/usb/view.hpp"

#include <utility>

namespace vostel_recorder_core::usb {

using vostel::json::Json;

namespace {

// The stored record's three keys, as the state shows them (sorted, without the stored form's order).
Json observed_json(const std::optional<ObservedMixer>& observed) {
  // Nothing observed becomes JSON null, not an object with empty texts, so a reader can tell an
  // unknown mixer from one without a name.
  if (!observed) return nullptr;
  Json::object_t object;
  vostel::json::append(object, "firmware", observed->firmware);
  vostel::json::append(object, "model", observed->model);
  vostel::json::append(object, "name", observed->name);
  return Json(std::move(object));
}

// The last take as {"file", "title"}.
Json take_json(const std::optional<Take>& take) {
  if (!take) return nullptr;
  Json::object_t object;
  vostel::json::append(object, "file", take->file);
  vostel::json::append(object, "title", take->title);
  return Json(std::move(object));
}

}  // namespace

View View::at_start(const Settings& settings, bool journal_open) {
  View view;
  view.mode = settings.mode;
  view.host = settings.host;
  view.last = settings.last;
  view.observed_mixer = settings.observed_mixer;
  view.mixer_role = settings.mixer_role;
  // A journal still open at the start sets both the flag and the notice. The worker works the flag
  // out again on each publish_session, so this value only holds until then.
  if (journal_open) {
    view.recovery = true;
    view.notice = interrupted_session_notice;
  }
  return view;
}

Json state_json(const View& view, const SampleLink& link, std::chrono::steady_clock::time_point now) {
  // Built in place and in key order: the page asks for the state every 300 ms.
  const bool reserved = link.choice.has_value() && link.reserves_stick;
  Json::object_t object;
  vostel::json::append(object, "busy", view.busy);
  vostel::json::append(object, "choice_required", view.choice_required);
  vostel::json::append(object, "connected", view.connected);
  vostel::json::append(object, "device_details", view.device_details);
  vostel::json::append(object, "devices", view.devices);
  vostel::json::append(object, "dropouts", view.dropouts);
  vostel::json::append(object, "elapsed", view.elapsed);
  vostel::json::append(object, "error", view.error);
  vostel::json::append(object, "file", view.file);
  // Starting from an array type gives [] and not null when there are no files. The get_ref below
  // depends on it too, since it throws when the value has another type.
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(view.files.size());
  for (const Entry& entry : view.files) entries.push_back(entry.to_json());
  vostel::json::append(object, "files", std::move(entries));
  vostel::json::append(object, "follow_ended", view.follow_ended);
  vostel::json::append(object, "host", view.host);
  vostel::json::append(object, "last", take_json(view.last));
  vostel::json::append(object, "listening", view.listening);
  vostel::json::append(object, "mixer", view.mixer);
  vostel::json::append(object, "mixer_role", view.mixer_role);
  vostel::json::append(object, "mode", to_text(view.mode));
  vostel::json::append(object, "mounted", view.mounted);
  vostel::json::append(object, "notice", view.notice);
  vostel::json::append(object, "observed_mixer", observed_json(view.observed_mixer));
  vostel::json::append(object, "owned", view.owned);
  vostel::json::append(object, "producer_confirmation_required", view.producer_confirmation_required);
  vostel::json::append(object, "producer_context", view.producer_context);
  vostel::json::append(object, "reconnecting", view.reconnecting);
  // This text and sample_usb_reserved come from the same flag, so they cannot disagree. A choice
  // that does not reserve the stick gives an empty reason and false.
  vostel::json::append(object, "record_blocked_reason",
                       reserved ? record_blocked_reason : std::string_view());
  vostel::json::append(object, "recovery", view.recovery);
  vostel::json::append(object, "reference_playing", view.reference_playing);
  vostel::json::append(object, "remaining", view.remaining);
  vostel::json::append(object, "sample_link_active", sample_link_active(link.last_contact, now));
  vostel::json::append(object, "sample_playing", view.sample_playing);
  vostel::json::append(object, "sample_source", link.choice ? *link.choice : Json(nullptr));
  vostel::json::append(object, "sample_usb_reserved", reserved);
  vostel::json::append(object, "searching", view.searching);
  vostel::json::append(object, "state", view.state);
  vostel::json::append(object, "status_error", view.status_error);
  vostel::json::append(object, "title", view.title);
  vostel::json::append(object, "write_allowed", view.write_allowed);
  return Json(std::move(object));
}

bool sample_link_active(const std::optional<std::chrono::steady_clock::time_point>& last_contact,
                        std::chrono::steady_clock::time_point now) {
  if (!last_contact) return false;
  // The age is cut down to whole seconds before the comparison, so 2.9 s counts as 2 s. A contact
  // later than now gives a zero or negative age and still counts as active.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_contact) < sample_link_window;
}

}  // namespace vostel_recorder_core::usb
