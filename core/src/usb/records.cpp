/*
 * Converts the USB settings and the recovery journal to JSON and back, and saves and loads them as
 * size-capped files. A load runs from read_found through the strict parse to from_json; a wrong
 * type or broken rule becomes nullopt there, and the loader turns that into an error naming the
 * file it read. When no file exists the result is default settings or no journal, not an error.
 * The key lists given to the readers also fix the positions in the array form, so their order has
 * to stay in step with the indexes used after them.
 */
#include "vostel_recorder_core/usb/records.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <system_error>
#include <utility>

#include "vostel/crash_safe_file.hpp"
#include "vostel_network/mixer_model.hpp"

namespace vostel_recorder_core::usb {
namespace {

namespace json = vostel::json;
namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using vostel::fail;

// Indexed by the numeric value of Mode, so the order here must follow the enum. The texts are
// stored in the settings file, and changing one makes existing files unreadable.
constexpr std::string_view mode_texts[] = {"reaper", "usb", "both"};

// `required` is only looked at in the object form; the array form uses the minimum length instead.
struct Key {
  std::string_view name;
  bool required;
};

// The members of a record in key order, null where an optional key is left out. The array form holds
// the values in key order and may stop once `array_minimum` of them are there.
std::optional<std::vector<const Json*>> members(const Json& value, std::initializer_list<Key> keys,
                                                std::size_t array_minimum, json::Extra extra) {
  // Slots that are not filled stay null: an array of 3 values against 6 keys sets slots 0 to 2 and
  // leaves 3 to 5 null. The pointers refer into `value`, which must outlive the result.
  std::vector<const Json*> found(keys.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < array_minimum || value.size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
    return found;
  }
  if (!value.is_object()) return std::nullopt;
  std::size_t known = 0;
  std::size_t i = 0;
  for (const Key& key : keys) {
    // Members are looked up by name, so their order in the object does not matter, while `found`
    // keeps the order of `keys`.
    if (auto member = value.find(key.name); member != value.end()) {
      found[i] = &*member;
      ++known;
    } else if (key.required) {
      return std::nullopt;
    }
    ++i;
  }
  // Each known key was counted once, so a larger object holds a key that is not in the list: 6
  // members with 5 known is refused.
  if (extra == json::Extra::refuse && known != value.size()) return std::nullopt;
  return found;
}

// A null from as_text means the field is not text, and one such field rejects the whole take.
std::optional<Take> read_take(const Json& value) {
  auto fields = json::record_fields(value, {"file", "title"}, json::Extra::ignore, json::ArrayForm::allowed);
  if (!fields) return std::nullopt;
  const std::string* file = json::as_text(*(*fields)[0]);
  const std::string* title = json::as_text(*(*fields)[1]);
  if (file == nullptr || title == nullptr) return std::nullopt;
  return Take{*file, *title};
}

std::optional<ObservedMixer> read_observed(const Json& value) {
  auto fields = json::record_fields(value, {"name", "model", "firmware"}, json::Extra::ignore,
                                    json::ArrayForm::allowed);
  if (!fields) return std::nullopt;
  const std::string* name = json::as_text(*(*fields)[0]);
  const std::string* model = json::as_text(*(*fields)[1]);
  const std::string* firmware = json::as_text(*(*fields)[2]);
  if (name == nullptr || model == nullptr || firmware == nullptr) return std::nullopt;
  return ObservedMixer{*name, *model, *firmware};
}

// Both values must be readable: `before` and `after` are stored as a pair, and a parameter with
// only one of them is refused.
std::optional<Parameter> read_parameter(const Json& value) {
  auto fields =
      json::record_fields(value, {"path", "before", "after"}, json::Extra::ignore, json::ArrayForm::allowed);
  if (!fields) return std::nullopt;
  const std::string* path = json::as_text(*(*fields)[0]);
  auto before = usb_osc::Arg::from_json(*(*fields)[1]);
  auto after = usb_osc::Arg::from_json(*(*fields)[2]);
  if (path == nullptr || !before || !after) return std::nullopt;
  return Parameter{*path, std::move(*before), std::move(*after)};
}

// Array and object form are both accepted, and `done` may be left out, in which case the group
// keeps its default flag. A `done` that is present but not a boolean rejects the group.
std::optional<Group> read_group(const Json& value) {
  auto fields = members(value, {{"values", true}, {"done", false}}, 1, json::Extra::ignore);
  if (!fields || !(*fields)[0]->is_array()) return std::nullopt;
  Group group;
  for (const Json& item : *(*fields)[0]) {
    auto parameter = read_parameter(item);
    if (!parameter) return std::nullopt;
    group.values.push_back(std::move(*parameter));
  }
  if (const Json* done = (*fields)[1]) {
    auto flag = json::as_bool(*done);
    if (!flag) return std::nullopt;
    group.done = *flag;
  }
  return group;
}

// Guards have no object form: exactly two elements, path first and value second, as
// Journal::to_json writes them.
std::optional<Guard> read_guard(const Json& value) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  const std::string* path = json::as_text(value[0]);
  auto arg = usb_osc::Arg::from_json(value[1]);
  if (path == nullptr || !arg) return std::nullopt;
  return Guard{*path, std::move(*arg)};
}

// One unreadable item rejects the whole list, so a damaged entry is never silently dropped from
// takes, groups or guards.
template <class T, class Read>
std::optional<std::vector<T>> read_list(const Json& value, Read read) {
  if (!value.is_array()) return std::nullopt;
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    auto one = read(item);
    if (!one) return std::nullopt;
    items.push_back(std::move(*one));
  }
  return items;
}

// What `Settings::add_take` keeps: each file once and no more than the cap. A list that breaks this
// was not written by us, so the file counts as damaged.
bool keeps_the_take_rules(const std::vector<Take>& takes) {
  if (takes.size() > takes_cap) return false;
  // Views into `takes`, so sorting neither copies the names nor changes the order of the list
  // itself. Sorting brings equal names together: a, b, a becomes a, a, b and adjacent_find reports
  // the pair.
  std::vector<std::string_view> files;
  files.reserve(takes.size());
  for (const Take& take : takes) files.push_back(take.file);
  std::ranges::sort(files);
  return std::ranges::adjacent_find(files) == files.end();
}

// Changes the value to the ordered JSON type, so that it can be placed inside the ordered journal
// object.
OrderedJson arg_form(const usb_osc::Arg& arg) {
  return OrderedJson(arg.to_json());
}

// Measured in bytes, with a text of exactly file_cap still accepted. read_found reads with the
// same cap, so the two limits must stay equal or a saved file could be refused on loading.
Result<void> save_text(const fs::path& path, const std::string& text) {
  if (text.size() > file_cap) return fail(std::string(save_too_large));
  return vostel::files::save(path, text, vostel::files::Flush::full, 0666);
}

// Keeps the path that was really read, so an error about the contents names the "previous" copy
// when that was the source.
struct Found {
  fs::path path;
  std::string text;
};

// The main file, or its "previous" copy only when the main file does not exist. A file whose presence
// cannot be told counts as present, so that its own error is reported instead of the defaults.
Result<std::optional<Found>> read_found(const fs::path& main) {
  for (const fs::path& candidate : {main, vostel::files::sibling(main, "previous")}) {
    std::error_code error;
    if (!fs::exists(candidate, error) && !error) continue;
    auto content = vostel::files::read_capped(candidate, file_cap);
    if (!content) return std::unexpected(content.error());
    // Each refusal listed here returns, so a main file that is present but unusable is reported
    // and not replaced by the older copy.
    switch (content->refusal) {
      case vostel::files::Refusal::none:
        return Found{candidate, std::move(content->text)};
      case vostel::files::Refusal::not_regular:
        return fail(damaged(candidate));
      case vostel::files::Refusal::too_large:
        return fail(std::string(load_too_large));
    }
  }
  // Neither file exists. This is a success with no value, which the loaders keep apart from a read
  // error.
  return std::optional<Found>{};
}

}  // namespace

std::string damaged(const fs::path& path) {
  return "USB-bestand beschadigd: " + path.string() + ". Bewaar dit voor herstel";
}

// The index is not checked, so `mode` must be one of the values that has a text in the table.
std::string_view to_text(Mode mode) {
  return mode_texts[static_cast<std::size_t>(mode)];
}

// The reverse of to_text by position: "both" is found at index 2 and gives the Mode with value 2.
// The match is exact, including case.
std::optional<Mode> mode_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(mode_texts); ++i)
    if (mode_texts[i] == text) return static_cast<Mode>(i);
  return std::nullopt;
}

OrderedJson Take::to_json() const {
  OrderedJson object;
  object["file"] = file;
  object["title"] = title;
  return object;
}

// Cannot fail: a description that is no object, a missing key or a value that is no text gives an
// empty string for that member.
ObservedMixer ObservedMixer::from_info(const Json& description) {
  auto member = [&](std::string_view key) -> std::string {
    if (!description.is_object()) return {};
    auto found = description.find(key);
    if (found == description.end() || !found->is_string()) return {};
    return found->get<std::string>();
  };
  return ObservedMixer{member("name"), member("model"), member("firmware")};
}

// Firmware is left out, so a mixer still matches after a firmware change. Models are compared by
// the name mixer_model gives them, so two spellings with the same name are equal.
bool ObservedMixer::matches(const ObservedMixer& a, const ObservedMixer& b) {
  namespace mixer_model = vostel_network::mixer_model;
  return a.name == b.name && mixer_model::name(a.model) == mixer_model::name(b.model);
}

OrderedJson ObservedMixer::to_json() const {
  OrderedJson object;
  object["name"] = name;
  object["model"] = model;
  object["firmware"] = firmware;
  return object;
}

// Adding a file that is already listed moves it to the end with its new title: a, b plus a gives
// b, a. The end of the list is therefore the newest take, and `last` is always set to the one just
// added.
void Settings::add_take(Take take) {
  std::erase_if(takes, [&](const Take& kept) { return kept.file == take.file; });
  // Copied here because the same take is moved into `last` at the end.
  takes.push_back(take);
  // Drops the oldest entries from the front; one over the cap removes exactly one. Without the
  // size check the subtraction would point before the start of a shorter list.
  if (takes.size() > takes_cap)
    takes.erase(takes.begin(), takes.end() - static_cast<std::ptrdiff_t>(takes_cap));
  last = std::move(take);
}

// A missing `last` or `observed_mixer` is written as null, which from_json reads back as not set.
OrderedJson Settings::to_json() const {
  OrderedJson object;
  object["mode"] = to_text(mode);
  object["host"] = host;
  object["last"] = last ? last->to_json() : OrderedJson(nullptr);
  OrderedJson list = OrderedJson::array();
  for (const Take& take : takes) list.push_back(take.to_json());
  object["takes"] = std::move(list);
  object["observed_mixer"] = observed_mixer ? observed_mixer->to_json() : OrderedJson(nullptr);
  object["mixer_role"] = mixer_role;
  return object;
}

// Gives nullopt for the first member that does not fit, so a partly read Settings never reaches
// the caller.
std::optional<Settings> Settings::from_json(const Json& value) {
  // Only the settings refuse keys they do not know; the array form must reach `last`.
  auto fields = members(value,
                        {{"mode", true},
                         {"host", true},
                         {"last", false},
                         {"takes", false},
                         {"observed_mixer", false},
                         {"mixer_role", false}},
                        3, json::Extra::refuse);
  if (!fields) return std::nullopt;
  const Json *mode = (*fields)[0], *host = (*fields)[1], *last = (*fields)[2], *takes = (*fields)[3],
             *observed = (*fields)[4], *role = (*fields)[5];

  Settings settings;
  const std::string* mode_text = json::as_text(*mode);
  const std::string* host_text = json::as_text(*host);
  if (mode_text == nullptr || host_text == nullptr) return std::nullopt;
  auto read_mode = mode_from_text(*mode_text);
  if (!read_mode) return std::nullopt;
  settings.mode = *read_mode;
  settings.host = *host_text;
  // A missing key and an explicit null both mean no last take; anything else has to be a complete
  // take.
  if (last != nullptr && !last->is_null()) {
    settings.last = read_take(*last);
    if (!settings.last) return std::nullopt;
  }
  // Null is not accepted here as it is for `last`: when the key is present it must hold a list.
  if (takes != nullptr) {
    auto list = read_list<Take>(*takes, read_take);
    if (!list || !keeps_the_take_rules(*list)) return std::nullopt;
    settings.takes = std::move(*list);
  }
  if (observed != nullptr && !observed->is_null()) {
    settings.observed_mixer = read_observed(*observed);
    if (!settings.observed_mixer) return std::nullopt;
  }
  if (role != nullptr) {
    const std::string* role_text = json::as_text(*role);
    if (role_text == nullptr) return std::nullopt;
    settings.mixer_role = *role_text;
  }
  return settings;
}

OrderedJson Journal::to_json() const {
  OrderedJson object;
  object["version"] = version;
  object["identity"] = identity;
  object["kind"] = kind;
  object["file"] = file;
  OrderedJson group_list = OrderedJson::array();
  for (const Group& group : groups) {
    OrderedJson values = OrderedJson::array();
    for (const Parameter& parameter : group.values) {
      OrderedJson one;
      one["path"] = parameter.path;
      one["before"] = arg_form(parameter.before);
      one["after"] = arg_form(parameter.after);
      values.push_back(std::move(one));
    }
    OrderedJson one;
    one["values"] = std::move(values);
    one["done"] = group.done;
    group_list.push_back(std::move(one));
  }
  object["groups"] = std::move(group_list);
  OrderedJson guard_list = OrderedJson::array();
  for (const Guard& guard : guards)
    guard_list.push_back(OrderedJson::array({guard.path, arg_form(guard.value)}));
  object["guards"] = std::move(guard_list);
  return object;
}

// Unlike the settings, unknown keys are ignored, and `guards` may be missing, which leaves the
// list empty. The other five members are needed in both forms.
std::optional<Journal> Journal::from_json(const Json& value) {
  auto fields = members(value,
                        {{"version", true},
                         {"identity", true},
                         {"kind", true},
                         {"file", true},
                         {"groups", true},
                         {"guards", false}},
                        5, json::Extra::ignore);
  if (!fields) return std::nullopt;
  const Json *version = (*fields)[0], *identity = (*fields)[1], *kind = (*fields)[2], *file = (*fields)[3],
             *groups = (*fields)[4], *guards = (*fields)[5];

  auto version_number = json::as_u16(*version);
  // Keeps the cast below lossless, as 256 would turn into 0. Which versions are supported is not
  // decided here.
  if (!version_number || *version_number > 255) return std::nullopt;
  const std::string* identity_text = json::as_text(*identity);
  const std::string* kind_text = json::as_text(*kind);
  const std::string* file_text = json::as_text(*file);
  if (identity_text == nullptr || kind_text == nullptr || file_text == nullptr) return std::nullopt;
  auto group_list = read_list<Group>(*groups, read_group);
  if (!group_list) return std::nullopt;
  Journal journal{static_cast<std::uint8_t>(*version_number),
                  *identity_text,
                  *kind_text,
                  *file_text,
                  std::move(*group_list),
                  {}};
  if (guards != nullptr) {
    auto guard_list = read_list<Guard>(*guards, read_guard);
    if (!guard_list) return std::nullopt;
    journal.guards = std::move(*guard_list);
  }
  return journal;
}

Json Entry::to_json() const {
  // In key order: every row is written again with each state poll.
  Json::object_t object;
  json::append(object, "index", index);
  json::append(object, "name", name);
  json::append(object, "title", title);
  return Json(std::move(object));
}

Result<void> save(const fs::path& path, const Settings& settings) {
  return save_text(path, json::write_compact(settings.to_json()));
}

// No journal is saved as the text "null" and the file stays in place. If it were deleted instead,
// read_found would turn to the "previous" copy and could bring back an older journal.
Result<void> save(const fs::path& path, const std::optional<Journal>& journal) {
  return save_text(path, journal ? json::write_compact(journal->to_json()) : std::string("null"));
}

// Defaults are returned only when neither the main file nor its copy exists; a file that cannot be
// parsed is an error, so its contents are not quietly replaced by defaults.
Result<Settings> load_settings(const fs::path& path) {
  auto found = read_found(path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Settings{};
  auto value = json::parse_strict((*found)->text);
  if (!value) return fail(damaged((*found)->path));
  auto settings = Settings::from_json(*value);
  if (!settings) return fail(damaged((*found)->path));
  return std::move(*settings);
}

Result<std::optional<Journal>> load_journal(const fs::path& path) {
  auto found = read_found(path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Journal>{};
  auto value = json::parse_strict((*found)->text);
  if (!value) return fail(damaged((*found)->path));
  // The form that save writes for no journal, so it is a normal result and not damage.
  if (value->is_null()) return std::optional<Journal>{};
  auto journal = Journal::from_json(*value);
  if (!journal) return fail(damaged((*found)->path));
  return std::optional<Journal>(std::move(*journal));
}

}  // namespace vostel_recorder_core::usb
