/*
 * Loads, checks and rewrites the pairing record in the data folder, and decides which of the found
 * Macs belongs to it. Reading goes from disk through a size limit, a strict parse and checks on
 * the values into a Config; writing encodes a Config, measures the text and saves it under the
 * same limit. An update reads the record, changes it and writes it back, so it starts from content
 * that passed the checks. Nothing is cached between calls: a caller sees what the file holds at
 * that moment.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vostel/crash_safe_file.hpp"
#include "vostel/json.hpp"
#include "vostel/uuid.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/settings.hpp"

namespace vostel_recorder_core::launcher {
namespace {

namespace json = vostel::json;
using vostel::fail;

// The order matters: parse uses a key's position here as its index into `seen` and requires slots
// 0 and 1, so "host" and "key" stay in front. A name added here needs its own branch in parse,
// whose last `else` takes any remaining name for "addresses".
constexpr std::array<std::string_view, 5> named_keys = {"host", "key", "host_id", "name", "addresses"};

std::filesystem::path pairing_path(const std::filesystem::path& data_folder) {
  return data_folder / pairing_file;
}

bool is_named(std::string_view key) {
  return std::ranges::find(named_keys, key) != named_keys.end();
}

// Upper and lower case both pass, but the length must be exactly 64: a key of 63 digits or one
// with a trailing newline is refused.
bool is_hex_key(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool read_text(const json::Json& value, std::string& into) {
  const std::string* text = json::as_text(value);
  if (text == nullptr) return false;
  into = *text;
  return true;
}

// Appends as it goes, so a list that fails halfway leaves its first texts in `into`. That is
// harmless in parse, which then drops the whole Config.
bool read_texts(const json::Json& value, std::vector<std::string>& into) {
  if (!value.is_array()) return false;
  for (const json::Json& member : value) {
    const std::string* text = json::as_text(member);
    if (text == nullptr) return false;
    into.push_back(*text);
  }
  return true;
}

// The object form with the right types. Only the five named keys must not repeat; every other member
// keeps its value's text, so that numbers of any size and the order inside its objects survive a rewrite.
std::optional<Config> parse(std::string_view content) {
  auto members = json::parse_members(content);
  if (!members) return std::nullopt;
  Config config;
  std::array<bool, named_keys.size()> seen{};
  for (json::Member& member : *members) {
    const auto named = std::ranges::find(named_keys, member.key);
    if (named == named_keys.end()) {
      config.further.push_back(std::move(member));
      continue;
    }
    // For "host_id" the position is 2, so a second "host_id" finds seen[2] set and refuses the
    // whole record.
    bool& once = seen[static_cast<std::size_t>(named - named_keys.begin())];
    if (once) return std::nullopt;
    once = true;
    auto value = json::parse_strict(member.text);
    if (!value) return std::nullopt;
    bool typed = true;
    if (member.key == "host") {
      typed = read_text(*value, config.host);
    } else if (member.key == "key") {
      typed = read_text(*value, config.key);
    } else if (member.key == "host_id") {
      typed = read_text(*value, config.host_id);
    } else if (member.key == "name") {
      typed = read_text(*value, config.name);
    } else {  // addresses
      typed = read_texts(*value, config.addresses);
    }
    if (!typed) return std::nullopt;
  }
  // The other three may be absent and stay empty. An empty host_id has a meaning further on: a
  // pairing whose Mac has no known identity yet, matched by its address instead.
  if (!seen[0] || !seen[1]) return std::nullopt;  // host and key
  // Stable, because further keys may repeat: b, a, b becomes a, b, b with both b's in their old
  // order.
  std::ranges::stable_sort(config.further, {}, &json::Member::key);
  return config;
}

// Writes the named fields first and the further keys after them. Those are appended as text rather
// than put into the object, so their values do not pass through a number or map type that could
// change them.
Result<std::string> encode(const Config& config) {
  json::OrderedJson object;
  object["host"] = config.host;
  object["key"] = config.key;
  object["host_id"] = config.host_id;
  object["name"] = config.name;
  object["addresses"] = config.addresses;
  std::vector<const json::Member*> further;
  for (const json::Member& member : config.further) {
    // The record's own fields win over a stray copy among the further keys.
    if (!is_named(member.key)) further.push_back(&member);
  }
  // Sorted here as well, since a Config given to write_config need not have come from parse.
  std::ranges::stable_sort(further, {},
                           [](const json::Member* member) -> const std::string& { return member->key; });
  // The strict dump refuses text that is not UTF-8 rather than writing a pairing that differs from the one
  // we were given.
  try {
    std::string text = object.dump();
    // The object holds five fields by now, so what remains is not empty and each further key can
    // start with a comma.
    text.pop_back();  // the closing brace; the further keys follow
    for (const json::Member* member : further) {
      auto value = json::compact_text(member->text);
      if (!value) return fail(std::string(pairing_not_saved));
      // The key goes through a dump of its own for its quotes and escapes; text in it that is not
      // UTF-8 throws into the same catch as the named fields.
      text += ',' + json::OrderedJson(member->key).dump() + ':' + *value;
    }
    return text + '}';
  } catch (const json::OrderedJson::exception&) {
    return fail(std::string(pairing_not_saved));
  }
}

}  // namespace

// Leaves the key out: this form goes into the view as a search candidate.
json::Json Resolved::to_json() const {
  return {{"host", host}, {"host_id", host_id}, {"name", name}};
}

// A load that fails or finds nothing counts as not paired; content that is there but breaks a rule
// is an invalid pairing, except that a bad host brings its own message from validate_host.
Result<Config> read_config(const std::filesystem::path& data_folder) {
  auto stored = vostel::files::load(pairing_path(data_folder), max_pairing_bytes);
  if (!stored || !stored->has_value()) return fail(std::string(not_paired));
  const std::string& content = (*stored)->content;
  // Measured on the content itself, whatever the load does with its limit. Exactly
  // max_pairing_bytes still passes.
  if (content.size() > max_pairing_bytes) return fail(std::string(invalid_pairing));
  auto config = parse(content);
  if (!config) return fail(std::string(invalid_pairing));
  if (auto host = validate_host(config->host); !host) return std::unexpected(host.error());
  // An empty host_id is accepted, but one that is present must read as a UUID.
  if (!is_hex_key(config->key) || (!config->host_id.empty() && !vostel::uuid::parse(config->host_id)) ||
      config->addresses.size() > max_addresses) {
    return fail(std::string(invalid_pairing));
  }
  return *config;
}

// The limit applies to the encoded text, further keys included, so a record too large for
// read_config is refused before it replaces the stored one. Mode 0600 keeps the file, which holds
// the key, to its owner.
Result<void> write_config(const std::filesystem::path& data_folder, const Config& config) {
  auto content = encode(config);
  if (!content) return std::unexpected(content.error());
  if (content->size() > max_pairing_bytes) return fail(std::string(pairing_too_large));
  return vostel::files::save(pairing_path(data_folder), *content, vostel::files::Flush::full, 0600);
}

// Records where a verified Mac was found. The pairing is read again first: if its key differs, or
// it already names another host_id, nothing is written. An empty host_id is filled in from the
// launcher.
Result<void> remember(const std::filesystem::path& data_folder, const Resolved& launcher) {
  auto config = read_config(data_folder);
  if (!config) return std::unexpected(config.error());
  if (config->key != launcher.key || (!config->host_id.empty() && config->host_id != launcher.host_id)) {
    return fail(std::string(pairing_changed));
  }
  // Newest address first. With addresses [A], host B and a launcher at C this gives [C, A, B]; the
  // old host must be looked up before it is overwritten below. Cutting to max_addresses drops from
  // the end.
  std::vector<std::string> addresses{launcher.host};
  std::ranges::copy_if(config->addresses, std::back_inserter(addresses),
                       [&](const std::string& address) { return address != launcher.host; });
  if (std::ranges::find(addresses, config->host) == addresses.end()) addresses.push_back(config->host);
  if (addresses.size() > max_addresses) addresses.resize(max_addresses);

  config->addresses = std::move(addresses);
  config->host = launcher.host;
  config->host_id = launcher.host_id;
  config->name = launcher.name;
  return write_config(data_folder, *config);
}

// Picks the Mac to use without asking: by host_id when the pairing has one, otherwise by the
// stored address. Without a readable pairing or a match there is no pick.
std::optional<Resolved> automatic(const std::filesystem::path& data_folder,
                                  const std::vector<Resolved>& candidates) {
  auto config = read_config(data_folder);
  if (!config) return std::nullopt;
  const auto matches = [&](const Resolved& candidate) {
    return config->host_id.empty() ? candidate.host == config->host : candidate.host_id == config->host_id;
  };
  const Resolved* first = nullptr;
  const Resolved* at_host = nullptr;
  for (const Resolved& candidate : candidates) {
    if (!matches(candidate)) continue;
    // Two different Macs answering for the pairing leave the choice to the user.
    if (first != nullptr && candidate.host_id != first->host_id) return std::nullopt;
    if (first == nullptr) first = &candidate;
    // One Mac can appear at several addresses. If it is found at A and then at B while the pairing
    // says B, B is returned, so the recorder does not move without need.
    if (at_host == nullptr && candidate.host == config->host) at_host = &candidate;
  }
  if (first == nullptr) return std::nullopt;
  return at_host != nullptr ? *at_host : *first;
}

// Without a readable pairing only the five basic members are present. "verified" here means that
// the stored record has a host_id, not that the Mac answered just now.
json::Json status(const std::filesystem::path& data_folder) {
  auto config = read_config(data_folder);
  json::Json object = {
      {"candidates", json::Json::array()},
      {"configured", config.has_value()},
      {"error", ""},
      {"searching", false},
      {"verified", config.has_value() && !config->host_id.empty()},
  };
  if (config) {
    object["legacy"] = config->host_id.empty();
    object["host"] = config->host;
    object["host_id"] = config->host_id;
    object["name"] = config->name;
  }
  return object;
}

}  // namespace vostel_recorder_core::launcher
