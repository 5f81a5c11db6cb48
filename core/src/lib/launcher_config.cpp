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

constexpr std::array<std::string_view, 5> named_keys = {"host", "key", "host_id", "name", "addresses"};

std::filesystem::path pairing_path(const std::filesystem::path& data_folder) {
  return data_folder / pairing_file;
}

bool is_named(std::string_view key) {
  return std::ranges::find(named_keys, key) != named_keys.end();
}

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

bool read_texts(const json::Json& value, std::vector<std::string>& into) {
  if (!value.is_array()) return false;
  for (const json::Json& member : value) {
    const std::string* text = json::as_text(member);
    if (text == nullptr) return false;
    into.push_back(*text);
  }
  return true;
}

// The object form with the right types; the strict reader has already refused every repeated key.
std::optional<Config> parse(std::string_view content) {
  auto value = json::parse_strict(content);
  if (!value || !value->is_object() || !value->contains("host") || !value->contains("key"))
    return std::nullopt;
  Config config;
  for (const auto& [key, member] : value->items()) {
    bool typed = true;
    if (key == "host") {
      typed = read_text(member, config.host);
    } else if (key == "key") {
      typed = read_text(member, config.key);
    } else if (key == "host_id") {
      typed = read_text(member, config.host_id);
    } else if (key == "name") {
      typed = read_text(member, config.name);
    } else if (key == "addresses") {
      typed = read_texts(member, config.addresses);
    } else {
      config.further[key] = member;
    }
    if (!typed) return std::nullopt;
  }
  return config;
}

Result<std::string> encode(const Config& config) {
  if (!config.further.is_object() && !config.further.is_null()) return fail(std::string(pairing_not_saved));
  json::OrderedJson object;
  object["host"] = config.host;
  object["key"] = config.key;
  object["host_id"] = config.host_id;
  object["name"] = config.name;
  object["addresses"] = config.addresses;
  if (config.further.is_object()) {
    for (const auto& [key, value] : config.further.items()) {
      // The record's own fields win over a stray copy among the further keys.
      if (!is_named(key)) object[key] = json::OrderedJson(value);
    }
  }
  // The strict dump refuses text that is not UTF-8 rather than writing a pairing that differs from the one
  // we were given.
  try {
    return object.dump();
  } catch (const json::OrderedJson::exception&) {
    return fail(std::string(pairing_not_saved));
  }
}

}  // namespace

json::Json Resolved::to_json() const {
  return {{"host", host}, {"host_id", host_id}, {"name", name}};
}

Result<Config> read_config(const std::filesystem::path& data_folder) {
  auto stored = vostel::files::load(pairing_path(data_folder), max_pairing_bytes);
  if (!stored || !stored->has_value()) return fail(std::string(not_paired));
  const std::string& content = (*stored)->content;
  if (content.size() > max_pairing_bytes) return fail(std::string(invalid_pairing));
  auto config = parse(content);
  if (!config) return fail(std::string(invalid_pairing));
  if (auto host = validate_host(config->host); !host) return std::unexpected(host.error());
  if (!is_hex_key(config->key) || (!config->host_id.empty() && !vostel::uuid::parse(config->host_id)) ||
      config->addresses.size() > max_addresses) {
    return fail(std::string(invalid_pairing));
  }
  return *config;
}

Result<void> write_config(const std::filesystem::path& data_folder, const Config& config) {
  auto content = encode(config);
  if (!content) return std::unexpected(content.error());
  if (content->size() > max_pairing_bytes) return fail(std::string(pairing_too_large));
  return vostel::files::save(pairing_path(data_folder), *content, vostel::files::Flush::full, 0600);
}

Result<void> remember(const std::filesystem::path& data_folder, const Resolved& launcher) {
  auto config = read_config(data_folder);
  if (!config) return std::unexpected(config.error());
  if (config->key != launcher.key || (!config->host_id.empty() && config->host_id != launcher.host_id)) {
    return fail(std::string(pairing_changed));
  }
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
    if (at_host == nullptr && candidate.host == config->host) at_host = &candidate;
  }
  if (first == nullptr) return std::nullopt;
  return at_host != nullptr ? *at_host : *first;
}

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
