/*
 * Ties each app of the suite to its identifier, shown name and data folder, and finds out how to
 * reach it. `endpoint` asks `app_dir` for the folder, reads the app's small endpoint file there
 * and hands the text to `Endpoint::from_text`, the strict counterpart of `to_text`. Nothing is
 * cached, so a changed environment variable or file counts from the next call. The same code tells
 * whether this process was started in the background.
 */
#include <cstdlib>
#include <string>

#include "arguments.hpp"
#include "vostel/crash_safe_file.hpp"
#include "vostel_network/companion.hpp"

namespace vostel_network::companion {
namespace {

using vostel::fail;
namespace json = vostel::json;

}  // namespace

std::string_view identifier(App app) {
  switch (app) {
    case App::setlist:
      return "setlist";
    case App::korvane:
      return "korvane";
    case App::recorder:
      break;
  }
  // Reached through the `break` for the recorder, so every path returns a value.
  return "recorder";
}

std::string_view display_name(App app) {
  switch (app) {
    case App::setlist:
      return "Dovedovo";
    case App::korvane:
      return "Korvane";
    case App::recorder:
      break;
  }
  return "Divodovo";
}

std::string_view data_variable(App app) {
  switch (app) {
    case App::setlist:
      return "VOSTEL_SHOW_DATA";
    case App::korvane:
      return "KORVANE_NATIVE_DATA";
    case App::recorder:
      break;
  }
  return "VOSTEL_RECORDER_DATA";
}

// Exact, case-sensitive match on the identifier: "setlist" is found, the display name "Dovedovo"
// is not.
std::optional<App> app_from_identifier(std::string_view text) {
  for (const App app : apps) {
    if (identifier(app) == text) return app;
  }
  return std::nullopt;
}

Result<std::filesystem::path> app_dir(App app) {
  // The temporary string supplies the terminating NUL that `getenv` needs and a string view does
  // not promise.
  if (const char* value = std::getenv(std::string(data_variable(app)).c_str()); value != nullptr) {
    return std::filesystem::path(value);
  }
  return default_app_dir(app);
}

Result<std::filesystem::path> default_app_dir(App app) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("Lokale appopslag niet beschikbaar");
  return std::filesystem::path(home) / "Library" / "Application Support" /
         ("nl.vostel." + std::string(identifier(app)));
}

std::optional<Endpoint> Endpoint::from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto fields =
      json::record_fields(*value, {"app", "port", "key"}, json::Extra::refuse, json::ArrayForm::refused);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  const std::string* name = json::as_text(*f[0]);
  const auto app = name != nullptr ? app_from_identifier(*name) : std::nullopt;
  const auto port = json::as_u16(*f[1]);
  if (!app || !port || !f[2]->is_array() || f[2]->size() != wire::Key{}.size()) return std::nullopt;
  Endpoint endpoint{*app, *port, {}};
  for (std::size_t i = 0; i < endpoint.key.size(); ++i) {
    // Read wider than a byte and then bounded, so 256 is refused instead of being cut to 0 by the
    // cast below.
    const auto byte = json::as_u16((*f[2])[i]);
    if (!byte || *byte > 0xff) return std::nullopt;
    endpoint.key[i] = static_cast<std::uint8_t>(*byte);
  }
  return endpoint;
}

// The key becomes an array of 32 numbers, the form `from_text` reads back.
std::string Endpoint::to_text() const {
  json::OrderedJson value = json::OrderedJson::object();
  value["app"] = identifier(app);
  value["port"] = port;
  value["key"] = key;
  return json::write_compact(value);
}

Result<Endpoint> endpoint(App app) {
  auto dir = app_dir(app);
  if (!dir) return std::unexpected(dir.error());
  // One byte past the limit is enough to tell a file that is too long.
  auto content = vostel::files::read_capped(*dir / endpoint_file_name, endpoint_size_limit + 1);
  if (!content) return fail(std::string(display_name(app)) + " is nog niet actief");
  // A file of exactly the limit passes; the extra byte read above makes a longer one fail here.
  if (content->refusal != vostel::files::Refusal::none || content->text.size() > endpoint_size_limit) {
    return fail("Lokale appkoppeling ongeldig");
  }
  auto parsed = Endpoint::from_text(content->text);
  if (!parsed) return fail("Lokale appkoppeling ongeldig");
  return *parsed;
}

bool background_from(const char* variable, std::span<const std::string> arguments) {
  // Only the exact value "1" counts; with "0" or "true" the arguments still decide.
  if (variable != nullptr && std::string_view(variable) == "1") return true;
  for (const std::string& argument : arguments) {
    if (argument == background_argument) return true;
  }
  return false;
}

bool background() {
  return background_from(std::getenv("VOSTEL_BACKGROUND"), process_arguments());
}

}  // namespace vostel_network::companion
