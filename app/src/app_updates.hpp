#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shell/shell.hpp"
#include "vostel/process.hpp"
#include "vostel_network/updates.hpp"

namespace vostel_recorder_app_lib::app_updates {

// How this app names itself towards the update feed. Every build fetches the Mac's release.
inline constexpr std::string_view app_id = "recorder";
inline constexpr std::string_view platform = "mac";

// The running version as major.minor.patch, formatted from the package version at every call.
std::string version_text();

// The running version as the update panel reads it, with the system it runs on ("mac", "linux"), so that the
// panel tells what this build does with a download; no network and no files.
shell::Json app_update_info();

// HOME when it is set and not empty, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_folder();
// HOME/Downloads/VOSTEL Updates/recorder, whether or not it exists.
std::optional<std::filesystem::path> download_folder();

// The feed's answer for this app; blocks, so it runs as a job. The site is the maker's unless a test
// points it at a loopback server.
shell::Result<shell::Json> app_update_check(bool force, const vostel_network::updates::Site& site = {});
// Downloads the release the user confirmed into the download folder; blocks, so it runs as a job.
shell::Result<shell::Json> app_update_download(const shell::Json& confirmed_release, bool confirmed,
                                               const vostel_network::updates::Site& site = {});
// Shows the download folder in the desktop's file manager; answers once the program started.
shell::Result<shell::Json> app_update_open(const vostel::process::Runner& runner = vostel::process::spawn);

}  // namespace vostel_recorder_app_lib::app_updates
