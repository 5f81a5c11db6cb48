/*
 * Keeps the recorder's settings as one compact JSON object on disk and checks the host name a user
 * types. Saving and loading share three keys, so a key renamed in one direction makes stored files
 * unreadable in the other. Loading gives stored settings, fresh defaults or an error.
 */
#include <algorithm>

#include "vostel/crash_safe_file.hpp"
#include "vostel/json.hpp"
#include "vostel/utf8.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/settings.hpp"

namespace vostel_recorder_core {
namespace {

namespace json = vostel::json;

std::string serialise(const Settings& settings) {
  json::OrderedJson object;
  object["host"] = settings.host;
  object["client"] = settings.client;
  object["next_seq"] = settings.next_seq;
  return json::write_compact(object);
}

std::optional<Settings> parse(std::string_view text) {
  auto value = json::parse_strict(text);
  // Unknown keys are ignored, but each of the three named ones must be present with the right
  // type, or the whole text is rejected.
  if (!value) return std::nullopt;
  auto fields = json::record_fields(*value, {"host", "client", "next_seq"}, json::Extra::ignore,
                                    json::ArrayForm::allowed);
  if (!fields) return std::nullopt;
  const std::string* host = json::as_text(*(*fields)[0]);
  const std::string* client = json::as_text(*(*fields)[1]);
  auto next_seq = json::as_u64(*(*fields)[2]);
  if (host == nullptr || client == nullptr || !next_seq) return std::nullopt;
  return Settings{*host, *client, *next_seq};
}

}  // namespace

Result<void> atomic(const std::filesystem::path& path, const Settings& settings) {
  return vostel::files::save(path, serialise(settings), vostel::files::Flush::full, 0666);
}

Result<Settings> load_settings(const std::filesystem::path& path) {
  auto stored = vostel::files::load(path, settings_cap);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) {
    auto client = vostel::uuid::new_v4();
    if (!client) return std::unexpected(client.error());
    // Nothing is stored yet, so the defaults get a newly made client id. It is not written here:
    // until the caller saves, another load makes a different id.
    Settings defaults;
    defaults.client = std::move(*client);
    return defaults;
  }
  auto settings = parse((*stored)->content);
  if (!settings) {
    return vostel::fail(std::string((*stored)->from_previous ? settings_previous_damaged : settings_damaged));
  }
  return *settings;
}

Result<std::string> validate_host(std::string_view text) {
  const std::string_view host = vostel::utf8::trim(text);
  const bool allowed_characters = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // These tests see the trimmed text: " mixer.local " passes as "mixer.local", while "-mixer" and
  // "a..b" are refused.
  if (host.empty() || host.size() > 253 || !allowed_characters || host.front() == '-' ||
      host.find("..") != std::string_view::npos) {
    return vostel::fail(std::string(host_refused));
  }
  return std::string(host);
}

}  // namespace vostel_recorder_core
