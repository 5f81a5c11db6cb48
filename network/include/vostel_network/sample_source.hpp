#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vostel/json.hpp"
#include "vostel/result.hpp"

// The band's sample-source choice, made on the leader device, and the one file that keeps it across
// restarts. While its route is "usb" the stick belongs to the samples and USB recording stays off.
namespace vostel_network::sample_source {

using vostel::Result;

// The leader's stamp on one decision.
struct Leader {
  std::uint8_t version = 1;
  std::string leader;  // UUID of the leader device, kept as sent
  std::uint64_t milliseconds = 0;
  std::uint32_t counter = 0;
  std::string choice;  // UUID of this decision, kept as sent

  // Key and type rules only: every key once, nothing else, whole numbers that fit; or the array form.
  static Result<Leader> read(const vostel::json::Json& value);

  bool operator==(const Leader&) const = default;
};

// Newer decisions compare greater: milliseconds, counter, then `choice` and `leader` as byte strings.
std::strong_ordering stamp_order(const Leader& a, const Leader& b);

struct Choice {
  std::uint8_t version = 1;
  std::string scope;
  Leader leader;
  std::uint64_t revision = 0;
  std::string route;  // "device", "midi" or "usb"
  std::string name;

  // Key and type rules only (see `Leader::read`); the value rules are `validate`'s. Fails with
  // "Samplekeuze beschadigd".
  static Result<Choice> read(const vostel::json::Json& value);

  Result<void> validate() const;
  bool blocks_recording() const;

  // Keys sorted, as the USB state shows it.
  vostel::json::Json to_json() const;

  bool operator==(const Choice&) const = default;
};

// Holds the current choice and its file. No lock of its own: the owner keeps it behind one.
class Store {
 public:
  Store() = default;

  // Falls back to the previous copy when the file is missing, unreadable or damaged; refuses to start
  // when that fails too, leaving both files for recovery by hand.
  static Result<Store> load(const std::filesystem::path& path);

  // True when saved and current; false when not newer than the current choice of its scope.
  Result<bool> update(Choice choice);

  const std::filesystem::path& path() const { return path_; }
  const std::optional<Choice>& current() const { return current_; }

 private:
  std::filesystem::path path_;
  std::optional<Choice> current_;
};

}  // namespace vostel_network::sample_source
