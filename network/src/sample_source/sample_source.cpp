/*
 * Keeps the leader's current sample choice on disk and decides whether an incoming choice replaces
 * it. JSON is read in two steps, first the shape and types of the fields, then the rules on their
 * values, and both must pass before a choice is accepted from a file. An update is validated,
 * compared with the held choice by the leader's stamp and revision, written to disk, and only then
 * taken into memory. Loading falls back to a previous copy beside the main file, which a failed
 * save also uses to put the old state back.
 */
#include "vostel_network/sample_source.hpp"

#include <cstddef>
#include <string_view>
#include <system_error>

#include "vostel/crash_safe_file.hpp"
#include "vostel/utf8.hpp"
#include "vostel/uuid.hpp"

namespace vostel_network::sample_source {
namespace {

namespace files = vostel::files;
namespace fs = std::filesystem;
namespace json = vostel::json;
using vostel::fail;

constexpr std::string_view invalid = "Ongeldige samplekeuze van de leider";
constexpr std::string_view unreadable = "Samplekeuze niet leesbaar";
constexpr std::string_view too_large = "Samplekeuze te groot";
constexpr std::string_view damaged = "Samplekeuze beschadigd";
constexpr std::string_view not_saved = "Samplekeuze niet opgeslagen";
constexpr std::string_view kept = "Samplekeuze niet opgeslagen; vorige keuze behouden";

constexpr std::size_t largest_file = 8192;
// The leader's numbers must survive a trip through a JavaScript number.
constexpr std::uint64_t largest_exact = (std::uint64_t{1} << 53) - 1;

// Refuses a number above 255 instead of letting the cast wrap it: 257 would otherwise turn into a
// valid version 1.
std::optional<std::uint8_t> as_u8(const json::Json& value) {
  auto wide = json::as_u32(value);
  if (!wide || *wide > 0xff) return std::nullopt;
  return static_cast<std::uint8_t>(*wide);
}

bool in_exact_range(std::uint64_t value) {
  return value >= 1 && value <= largest_exact;
}

bool valid_scope(std::string_view scope) {
  // Only ASCII characters pass the loop below, so for an accepted scope 100 bytes are also 100
  // characters.
  if (scope.empty() || scope.size() > 100) return false;
  for (char c : scope) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != ':' && c != '_') return false;
  }
  return true;
}

// Counted in characters, not bytes: a name of accented letters may be twice as long in UTF-8.
bool valid_name(std::string_view name) {
  std::size_t characters = 0;
  std::size_t position = 0;
  while (position < name.size()) {
    auto c = vostel::utf8::next(name, position);
    // A malformed UTF-8 sequence or a control character refuses the whole name, which also ends
    // the loop when next cannot decode.
    if (!c || vostel::utf8::is_control(*c)) return false;
    ++characters;
  }
  return characters >= 1 && characters <= 40;
}

bool valid_uuid(std::string_view text) {
  return vostel::uuid::parse(text).has_value();
}

// Writes the fields in the order in which read lists them. Because read refuses unknown fields, a
// new field has to be added there as well, or the store could not load its own file.
json::OrderedJson file_form(const Choice& choice) {
  json::OrderedJson leader = json::OrderedJson::object();
  leader["version"] = choice.leader.version;
  leader["leader"] = choice.leader.leader;
  leader["milliseconds"] = choice.leader.milliseconds;
  leader["counter"] = choice.leader.counter;
  leader["choice"] = choice.leader.choice;
  json::OrderedJson object = json::OrderedJson::object();
  object["version"] = choice.version;
  object["scope"] = choice.scope;
  object["leader"] = std::move(leader);
  object["revision"] = choice.revision;
  object["route"] = choice.route;
  object["name"] = choice.name;
  return object;
}

// What a metadata lookup cannot rule out counts as present, so that its read reports the trouble.
bool present(const fs::path& path) {
  // A failed lookup, such as one without permission, does not give not_found and so counts as
  // present. Links are not followed, so a dangling link counts too.
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// Goes from file to checked choice, with a separate message for a file that cannot be read, is too
// large, is damaged, or holds values outside the rules.
Result<Choice> read_choice_file(const fs::path& path) {
  auto content = files::read_capped(path, largest_file);
  if (!content) return fail(std::string(unreadable));
  if (content->refusal == files::Refusal::too_large) return fail(std::string(too_large));
  if (content->refusal == files::Refusal::not_regular) return fail(std::string(damaged));
  auto value = json::parse_strict(content->text);
  if (!value) return fail(std::string(damaged));
  auto choice = Choice::read(*value);
  if (!choice) return choice;
  if (auto valid = choice->validate(); !valid) return std::unexpected(valid.error());
  return choice;
}

Result<void> save(const fs::path& path, const Choice& choice) {
  const std::string content = json::write_compact(file_form(choice));
  // A bare file name has an empty parent, for which there is no folder to create.
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) return fail(std::string(not_saved));
  }
  // Flushed before the renames like every other state file: after a power cut an unflushed choice
  // could leave both copies empty, and a damaged store stops the whole runtime.
  auto saved = files::save_in_stages(path, content, files::Flush::full, 0666);
  if (saved) return {};
  // Only a failure in the replace stage can have moved the old file aside; after an earlier
  // failure there is nothing to put back.
  if (saved.error().stage != files::Stage::replace) return fail(std::string(not_saved));
  const auto previous = files::sibling(path, "previous");
  if (present(previous)) {
    std::error_code ignored;
    // The result may be ignored: if the rename fails, the choice is still in the previous copy,
    // where load looks as well.
    fs::rename(previous, path, ignored);
  }
  return fail(std::string(kept));
}

}  // namespace

Result<Leader> Leader::read(const json::Json& value) {
  auto fields = json::record_fields(value, {"version", "leader", "milliseconds", "counter", "choice"},
                                    json::Extra::refuse, json::ArrayForm::allowed);
  if (!fields) return fail(std::string(damaged));
  // The fields are used by position, so these indexes must follow the order of the names passed to
  // record_fields.
  const auto& f = *fields;
  auto version = as_u8(*f[0]);
  const std::string* leader = json::as_text(*f[1]);
  auto milliseconds = json::as_u64(*f[2]);
  auto counter = json::as_u32(*f[3]);
  const std::string* choice = json::as_text(*f[4]);
  // Only presence and type are judged here; ranges and identifiers are left to Choice::validate.
  if (!version || leader == nullptr || !milliseconds || !counter || choice == nullptr)
    return fail(std::string(damaged));
  return Leader{*version, *leader, *milliseconds, *counter, *choice};
}

// Orders stamps by milliseconds, then counter, then choice, then leader, so two stamps are equal
// only when all four agree. With equal milliseconds, counter 2 is newer than counter 1; a higher
// milliseconds value wins whatever the counter. The version takes no part.
std::strong_ordering stamp_order(const Leader& a, const Leader& b) {
  if (auto order = a.milliseconds <=> b.milliseconds; order != 0) return order;
  if (auto order = a.counter <=> b.counter; order != 0) return order;
  // std::string compares bytes as unsigned values, and a proper prefix first.
  if (auto order = a.choice <=> b.choice; order != 0) return order;
  return a.leader <=> b.leader;
}

Result<Choice> Choice::read(const json::Json& value) {
  auto fields = json::record_fields(value, {"version", "scope", "leader", "revision", "route", "name"},
                                    json::Extra::refuse, json::ArrayForm::allowed);
  if (!fields) return fail(std::string(damaged));
  const auto& f = *fields;
  auto version = as_u8(*f[0]);
  const std::string* scope = json::as_text(*f[1]);
  auto leader = Leader::read(*f[2]);
  auto revision = json::as_u64(*f[3]);
  const std::string* route = json::as_text(*f[4]);
  const std::string* name = json::as_text(*f[5]);
  if (!version || scope == nullptr || !leader || !revision || route == nullptr || name == nullptr) {
    return fail(std::string(damaged));
  }
  return Choice{*version, *scope, std::move(*leader), *revision, *route, *name};
}

// Accepts only version 1 at both levels. Milliseconds and revision must be at least 1, while the
// counter may be zero because its type is its only limit.
Result<void> Choice::validate() const {
  const bool valid = version == 1 && valid_scope(scope) && leader.version == 1 && valid_uuid(leader.leader) &&
                     in_exact_range(leader.milliseconds) && valid_uuid(leader.choice) &&
                     in_exact_range(revision) && (route == "device" || route == "midi" || route == "usb") &&
                     valid_name(name);
  if (!valid) return fail(std::string(invalid));
  return {};
}

bool Choice::blocks_recording() const {
  return route == "usb";
}

json::Json Choice::to_json() const {
  return json::Json{
      {"version", version},
      {"scope", scope},
      {"leader",
       {{"version", leader.version},
        {"leader", leader.leader},
        {"milliseconds", leader.milliseconds},
        {"counter", leader.counter},
        {"choice", leader.choice}}},
      {"revision", revision},
      {"route", route},
      {"name", name},
  };
}

Result<Store> Store::load(const fs::path& path) {
  Store store;
  store.path_ = path;
  const auto previous = files::sibling(path, "previous");
  // With neither file present the store starts without a choice, which is not an error. Once
  // either exists, failing to read a good one is.
  if (!present(path) && !present(previous)) return store;
  // The previous copy stands in for a main file that is missing, unreadable or damaged; when it fails
  // as well, its own message is the one that counts.
  auto choice = read_choice_file(path);
  if (!choice) choice = read_choice_file(previous);
  if (!choice) return std::unexpected(choice.error());
  // The choice may have come from the previous copy; the main file is not repaired here but
  // written again at the next accepted update.
  store.current_ = std::move(*choice);
  return store;
}

// Returns true when the choice was saved and taken over, false when it is not newer than the held
// one, and an error when it is invalid or cannot be saved.
Result<bool> Store::update(Choice choice) {
  if (auto valid = choice.validate(); !valid) return std::unexpected(valid.error());
  // Stamps are compared only within one scope; a choice for another scope replaces the held one
  // even when its stamp is older.
  if (current_ && current_->scope == choice.scope) {
    const auto order = stamp_order(current_->leader, choice.leader);
    if (order > 0) return false;
    // With the same stamp the revision decides: after revision 3, another 3 or a 2 is ignored and
    // a 4 is saved.
    if (order == 0 && choice.revision <= current_->revision) return false;
  }
  // Memory changes only after the save has succeeded, so a failed save leaves the held choice as
  // it was.
  if (auto saved = save(path_, choice); !saved) return std::unexpected(saved.error());
  current_ = std::move(choice);
  return true;
}

}  // namespace vostel_network::sample_source
