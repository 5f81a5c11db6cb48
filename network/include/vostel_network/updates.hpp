#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vostel/json.hpp"
#include "vostel/lock.hpp"
#include "vostel/result.hpp"
#include "vostel/values.hpp"

// The suite's update feed: checking it for the asking app and platform, with a process-wide cache, and
// downloading a confirmed release, verified by size and SHA-256, with receipts for the files made here.
namespace vostel_network::updates {

using vostel::Result;
using Json = vostel::json::Json;

inline constexpr std::uint64_t max_download_size = 209'715'200;
inline constexpr std::string_view receipts_file = ".vostel-update-receipts.json";

// Where the feed and the downloads are. Fixed for the program; tests point it at a loopback server.
struct Site {
  std::string host = std::string(vostel::values::update_host);  // with ":PORT" when not 443
  std::filesystem::path ca_file;                                // empty: the system's trusted roots
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// A check result object, or a failure message; cached either way.
Result<Json> check(std::string_view app, std::string_view platform, std::string_view version, bool force,
                   const Site& site = {});
Result<Json> select(const Json& feed, std::string_view app, std::string_view platform,
                    std::string_view version, const Site& site = {});
std::optional<Version> version(std::string_view text);
bool safe_download(std::string_view url, const Site& site = {});
// The release version of the stored result for the key; never waits and never reaches the network.
std::optional<std::string> cached_latest(std::string_view app, std::string_view platform,
                                         std::string_view version);

Result<Json> download(std::string_view app, std::string_view platform, std::string_view version,
                      const Json& confirmed_release, const std::filesystem::path& folder, bool confirmed,
                      const Site& site = {});
Result<std::string> expected_filename(std::string_view app, std::string_view version,
                                      std::string_view platform);
// For "android" a new "update-" + UUID folder inside (not created here); otherwise the folder itself.
Result<std::filesystem::path> download_folder(const std::filesystem::path& folder, std::string_view platform);
bool verified(const std::filesystem::path& file, const Json& release);
Json returned_release(const Json& release, const std::filesystem::path& path);
Result<void> record_owned_download(const std::filesystem::path& folder, std::string_view app,
                                   const std::filesystem::path& file, const Json& release);
std::vector<Json> receipt_entries(const std::filesystem::path& folder, std::string_view app);
Result<void> save_receipt(const std::filesystem::path& folder, const std::vector<Json>& receipts);
bool managed_name(std::string_view app, std::string_view name);
void prune_old_desktop(std::string_view app, const std::filesystem::path& folder);
void prune_android_cache(const std::filesystem::path& folder, const std::filesystem::path& downloaded);

namespace detail {
struct CacheEntry {
  std::chrono::steady_clock::time_point stored;
  Result<Json> outcome;
};
using Cache = std::map<std::string, CacheEntry, std::less<>>;
// The process-wide cache, for tests that age, hold or break it.
vostel::Guarded<Cache>& cache();
}  // namespace detail

}  // namespace vostel_network::updates
