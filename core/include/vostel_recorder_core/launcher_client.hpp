#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vostel/json.hpp"
#include "vostel/process.hpp"
#include "vostel/result.hpp"
#include "vostel_recorder_core/launcher.hpp"
#include "vostel_recorder_core/mdns_browser.hpp"

// The recorder's side of the launcher service on the recording Mac: finding it, proving the pairing with
// signed requests, checking the Mac's identity proof, and starting REAPER.
namespace vostel_recorder_core::launcher {

inline constexpr std::string_view service_type = "_vostel-reaper._tcp.local.";
inline constexpr std::string_view launch_protocol = "vostel-reaper-launch-1";

// What the launcher operations reach the world through. Tests point them at loopback peers, a scripted
// browser and a scripted program runner.
struct Options {
  std::uint16_t port = 17769;
  BrowserFactory browser = dns_sd_browse;
  vostel::process::Runner runner = vostel::process::spawn;
};

// A verified launcher, or nothing for a launcher that answered the right protocol without an identity.
using Probe = Result<std::optional<Resolved>>;

// HMAC-SHA256 over `message` keyed with `key` as given, in lower-case hexadecimal.
std::string mac(std::string_view key, std::string_view message);

Probe probe(const Config& pairing, std::string_view host, const Options& options = {});
Probe verify_identity(const Config& pairing, std::string_view host, const vostel::json::Json& answer,
                      std::string_view request_time, std::string_view nonce);

Result<Search> find(const std::filesystem::path& data_folder, bool browse, const Options& options = {});
Result<Resolved> select(const std::filesystem::path& data_folder, std::string_view host,
                        const Options& options = {});
Result<void> manual_host(const std::filesystem::path& data_folder, std::string_view host,
                         const Options& options = {});
Result<void> start(const std::filesystem::path& data_folder, std::string_view host,
                   const Options& options = {});

}  // namespace vostel_recorder_core::launcher
