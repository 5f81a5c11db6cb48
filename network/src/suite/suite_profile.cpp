/*
 * Reads a stored band profile from disk and hands it over only once its shape and its values have
 * been checked. setlist_profile picks the folder and calls load, which takes the main file, or the
 * previous one when the main file is absent. The text then goes through the strict parser,
 * Profile::from_json and Profile::validate, in that order. No profile in either place is a normal
 * empty result, while a failed step is an error; nothing here writes to disk.
 */
#include "vostel_network/suite_profile.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "vostel/crash_safe_file.hpp"
#include "vostel/uuid.hpp"
#include "vostel/values.hpp"

namespace vostel_network::suite {
namespace {

using vostel::fail;
namespace json = vostel::json;

constexpr std::string_view profile_namespace = "vostel";
constexpr std::uint64_t revision_limit = std::uint64_t{1} << 53;  // what a JavaScript number holds exactly
constexpr std::string_view invalid_record = "Bandidentiteit ongeldig; niets vervangen";

// Nothing when the file does not exist.
Result<std::optional<vostel::files::Content>> read_if_present(const std::filesystem::path& file) {
  // status follows links, so a dangling link counts as absent too. The type is tested before the
  // error code because that code may be set for a missing path as well.
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<vostel::files::Content>{};
  if (error) return fail(error.message());
  auto content = vostel::files::read_capped(file, max_profile_size);
  if (!content) return std::unexpected(content.error());
  return std::optional(std::move(*content));
}

}  // namespace

std::optional<Profile> Profile::from_json(const json::Json& value) {
  // The object form may leave the revision out; the array form always carries all six values.
  const bool without_revision = value.is_object() && !value.contains("revision");
  auto fields =
      without_revision
          ? json::record_fields(value, {"version", "namespace", "member", "installation_id", "device_id"},
                                json::Extra::refuse, json::ArrayForm::refused)
          : json::record_fields(
                value, {"version", "revision", "namespace", "member", "installation_id", "device_id"},
                json::Extra::refuse, json::ArrayForm::allowed);
  if (!fields) return std::nullopt;
  // A null pointer takes the place of the missing revision, so the same positions hold for both
  // shapes: 0 version, 1 revision, 2 to 5 the texts.
  if (without_revision) fields->insert(fields->begin() + 1, nullptr);
  const auto& f = *fields;

  Profile profile;
  const auto version = json::as_u16(*f[0]);
  // Checked before the narrowing cast: 257 would otherwise become 1 and pass validate as a known
  // version.
  if (!version || *version > 0xff) return std::nullopt;
  profile.version = static_cast<std::uint8_t>(*version);
  if (f[1] != nullptr) {
    const auto revision = json::as_u64(*f[1]);
    if (!revision) return std::nullopt;
    profile.revision = *revision;
    profile.has_revision = true;
  }
  std::string* texts[] = {&profile.namespace_name, &profile.member, &profile.installation_id,
                          &profile.device_id};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string* text = json::as_text(*f[2 + i]);
    if (text == nullptr) return std::nullopt;
    *texts[i] = *text;
  }
  return profile;
}

Result<void> Profile::validate() const {
  const auto& members = vostel::values::suite_members;
  // from_json looks only at the shape, so a profile must not be used before this has passed. The
  // limit itself is excluded: 9007199254740991 is the highest revision accepted.
  const bool valid = revision < revision_limit && version == 1 && namespace_name == profile_namespace &&
                     std::find(members.begin(), members.end(), member) != members.end() &&
                     vostel::uuid::parse(installation_id) && vostel::uuid::parse(device_id);
  if (!valid) return fail("De bandtoegang hoort niet bij een geldige vaste gebruiker");
  return {};
}

Read load(const std::filesystem::path& folder) {
  auto main = read_if_present(folder / profile_file);
  // A main file we cannot read is not a missing one: its older copy could be out of date.
  if (!main) return fail("Bestaande bandidentiteit niet leesbaar; niets vervangen");
  vostel::files::Content content;
  // Only an absent main file leads to the older copy. One that exists but is damaged ends in an
  // error further down.
  if (*main) {
    content = std::move(**main);
  } else {
    auto previous = read_if_present(folder / previous_profile_file);
    if (!previous) return fail("Vorige bandidentiteit niet leesbaar");
    if (!*previous) return std::optional<Profile>{};
    content = std::move(**previous);
  }

  // A pipe or a device in the file's place, or a file above the cap, is not a profile.
  if (content.refusal != vostel::files::Refusal::none) return fail(std::string(invalid_record));
  auto parsed = json::parse_strict(content.text);
  if (!parsed) return fail(std::string(invalid_record));
  auto profile = Profile::from_json(*parsed);
  if (!profile) return fail(std::string(invalid_record));
  if (auto valid = profile->validate(); !valid) return std::unexpected(valid.error());
  return profile;
}

Read setlist_profile() {
  // This folder is taken ahead of the test check below, so a run with both kinds of variable set
  // reads from here.
  if (const char* folder = std::getenv("VOSTEL_SHOW_DATA")) return load(folder);
  // A test set-up of any suite app must never see the band's real profile.
  for (const char* variable : {"KORVANE_NATIVE_DATA", "VOSTEL_RECORDER_DATA", "VOSTEL_OXLI_DEV_ORIGIN"}) {
    // Being set is enough; the value is not looked at, so an empty variable refuses as well.
    if (std::getenv(variable) != nullptr) {
      return fail("Eigen testomgeving: geen geïnstalleerde Dovedovo-gegevens lezen");
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("Lokale appopslag niet beschikbaar");
  return load(std::filesystem::path(home) / "Library" / "Application Support" / "nl.vostel.setlist");
}

}  // namespace vostel_network::suite
